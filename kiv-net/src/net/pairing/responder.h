#pragma once
// The seed holder's side of pairing: what a network host does with one
// incoming "kiv-core/pair/0" connection. It runs at most one ceremony at a
// time (others are turned away, not queued), gives the responder role the
// attached subnets and the roster with this machine's own records in them,
// and records an admitted joiner: its address, a repair of the registry
// entries its machine left under older keys, and its roster record. What
// happened goes to standard error, one line per ceremony:
//   "PAIRING_TIMEOUT: ceremony exceeded {}s"    the ceremony bound passed
//   "PAIRING_ATTEMPT_FAIL: {WireError}"         the role failed (or "...:
//     {error}" when the files could not be read for want of a thread or
//     the work failed, or when a failure was thrown in the connection's turn)
//   "PAIRED: joiner {key hex} recorded in subnet '{subnet}'"
//   "PAIRING_ROSTER_SAVE_FAIL: {RosterError}"   the joiner could not be saved
//     (or "...: joiner {key hex} not recorded in subnet '{subnet}': {error}"
//     when no thread could be had for it)
// and "PEER_ADDR_SEED_FAIL:{key hex}: {error}" when its address could not be.
// What a joiner had a say in (the subnet name, the error's texts) is escaped
// (write_diag_line, base/diag.h), so that it cannot end or forge a line.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "keys/identity.h"
#include "net/endpoint.h"
#include "net/pairing/joiner.h"
#include "net/pairing/limiter.h"
#include "net/pairing/roles.h"
#include "quic/quic.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "store/roster.h"

namespace kiv {

// PairingSlot: a network host's one ceremony at a time and its limiter.
// Whoever holds the mutex runs the host's only ceremony and alone may use
// the limiter; it is taken without waiting. Shared by every responder of
// the host, for the host's life.
struct PairingSlot {
    rt::AsyncMutex mutex;
    CeremonyLimiter limiter = CeremonyLimiter::make();
};

// What the responder's threads for its file work are for (spawn_thread's `what`).
inline constexpr std::string_view RESPONDER_READ_WORK = "responder's file reads";
inline constexpr std::string_view RESPONDER_RECORD_WORK = "responder's recording of the joiner";

// The application close of a connection that finds the slot taken.
inline constexpr std::uint64_t PAIRING_BUSY_CODE = 1;
inline constexpr std::string_view PAIRING_BUSY_REASON = "pairing busy";
// The application close of a connection this holder cannot serve (its file
// work got no thread, or failed): the reason is this text, ": " and the
// error, which the joiner's error then shows. (Code 2 is the role's, for a
// Seed frame too large.)
inline constexpr std::uint64_t PAIRING_UNSERVED_CODE = 3;
inline constexpr std::string_view PAIRING_UNSERVED_REASON = "the seed holder cannot serve this join";

// The responder's roster record of a joiner (`key_hex`, whose connection
// shows `addr`) in `subnet`: the intro's label and machine id (both empty
// without one), the address when it lists a transport address, `now` as last
// seen, lease epoch 0, through upsert_member, so an existing record of the
// joiner is kept as it is. In memory only.
void record_joiner_entry(RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                         const std::optional<HelloIntro>& intro, const PeerAddr& addr, std::uint64_t now);

// Records a joiner the role admitted and paired: its address in the
// peer-address file; with an intro, the registry repair of its machine in
// the subnet (registry folder of `files`); then one update of the roster
// file (update_roster), applied to what the file holds at that moment:
// `own_records` (this host's records), the repair's tombstones, the joiner's
// tombstone in the subnet cleared, record_joiner_entry. A saved update
// prints the "PAIRED:" line, a failed one "PAIRING_ROSTER_SAVE_FAIL:" (the
// file "is locked by another process" once `lock_wait` has passed).
void record_paired_joiner(const ResponderOutcome& paired, const PeerAddr& joiner_addr,
                          const std::function<void(RosterStore&)>& own_records, const PairFiles& files,
                          std::uint64_t now, std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// Serves one incoming pairing connection (its handshake done) and ends.
// With the slot taken by another ceremony, the connection is closed at once
// with PAIRING_BUSY_CODE and "pairing busy"; nothing is loaded, recorded or
// printed then. Otherwise, holding
// the slot: loads the subnet store without detached subnets and the roster,
// puts this machine's records in every subnet it holds into the roster (in
// memory: they travel in the Seed frame), runs the responder role under the
// ceremony bound, and prints its outcome or records the joiner
// (record_paired_joiner, with the same records of this machine); the roster
// file changes only after a pairing. The slot is released before the final
// wait: until the connection closes, at most the close wait. A ceremony cut
// off by the bound tells the limiter nothing. The loading and the recording
// run off the runtime's workers (rt::run_blocking), each wait for a store
// lock bounded by the store lock wait of env.times, so a lock held elsewhere
// holds the slot (and turns other joiners away) only that long. Work that
// gets no thread, or that fails (a stop), fails this connection alone, in
// one line: before the ceremony "PAIRING_ATTEMPT_FAIL: {error}", and the
// connection is closed with PAIRING_UNSERVED_CODE and PAIRING_UNSERVED_REASON
// with the error; after it "PAIRING_ROSTER_SAVE_FAIL: joiner {key hex} not
// recorded in subnet '{subnet}': {error}". A failure thrown anywhere in the
// connection's turn ends it the same way as a failure before the ceremony:
// "PAIRING_ATTEMPT_FAIL: {failure text}" and the same close.
rt::Task<void> run_responder(quic::Connection conn, IdentityPublicKey own_key, std::shared_ptr<PairingSlot> slot,
                             PairingEnv env);

}  // namespace kiv
