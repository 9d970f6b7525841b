#include "net/pairing/responder.h"

#include <exception>
#include <string>
#include <utility>

#include "base/diag.h"
#include "base/file.h"
#include "base/thread.h"
#include "net/registry.h"
#include "rt/blocking.h"
#include "rt/time.h"
#include "store/attachment.h"
#include "store/subnet.h"

namespace kiv {

void record_joiner_entry(RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                         const std::optional<HelloIntro>& intro, const PeerAddr& addr, std::uint64_t now) {
    (void)upsert_member(roster, RosterEntry{std::string(key_hex), std::string(subnet), intro ? intro->label : "",
                                            intro ? intro->machine_id : "", peer_addr_json(addr),
                                            std::to_string(now), 0});
}

void record_paired_joiner(const ResponderOutcome& paired, const PeerAddr& joiner_addr,
                          const std::function<void(RosterStore&)>& own_records, const PairFiles& files,
                          std::uint64_t now, std::chrono::milliseconds lock_wait) {
    const std::string& key = paired.joiner_pubkey_hex;
    record_peer_addr(joiner_addr, key, files.peer_addrs, lock_wait);
    // The repair's own files are written here, outside the roster's lock;
    // its tombstones go into the roster with the rest of the update.
    RosterStore rekeyed;
    if (paired.intro) {
        (void)repair_stale_registrations(rekeyed, paired.subnet, key,
                                         IntroRef{paired.intro->label, paired.intro->machine_id}, files.registry);
    }
    auto saved = update_roster(
        files.roster,
        [&](RosterStore& roster) {
            own_records(roster);
            for (const Tombstone& t : rekeyed.tombstones) add_tombstone(roster, t.subnet, t.pubkey_hex, t.stamp);
            (void)clear_tombstone(roster, paired.subnet, key);
            record_joiner_entry(roster, paired.subnet, key, paired.intro, joiner_addr, now);
        },
        lock_wait);
    if (!saved) {
        write_diag_line("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().fmt());
        return;
    }
    write_diag_line("PAIRED: joiner {} recorded in subnet '{}'", key, paired.subnet);
}

namespace {

// What a ceremony is prepared from: the data folder's files, the attached
// subnets, the roster, and this machine's entry.
struct ResponderFiles {
    PairFiles files;
    SubnetStore subnets;
    RosterStore roster;
    SelfEntry self;
};

ResponderFiles load_responder_files(PairFiles files, const MachineNames& names, std::uint64_t now) {
    SubnetStore subnets = load_subnets_from(files.subnets);
    retain_attached(load_attachment_from(files.attachment), subnets);
    RosterStore roster = load_roster_from(files.roster);
    SelfEntry self = self_entry(names, files, now);
    return ResponderFiles{std::move(files), std::move(subnets), std::move(roster), std::move(self)};
}

// Closes a pairing connection this holder cannot serve, with `why` in the
// reason, so that the joiner's error says what went wrong here.
void close_unserved(const quic::Connection& conn, std::string_view why) {
    conn.close(PAIRING_UNSERVED_CODE, std::string(PAIRING_UNSERVED_REASON) + ": " + std::string(why));
}

// run_responder but for a failure thrown out of it.
rt::Task<void> serve_pairing(quic::Connection conn, IdentityPublicKey own_key, std::shared_ptr<PairingSlot> slot,
                             PairingEnv env) {
    {
        auto held = slot->mutex.try_lock();
        if (!held) {
            // At once: the joiner's handshake is confirmed by what this side's
            // transport sends in the turn that hands the connection over,
            // ahead of this close, and a dialer that reads the two together
            // still has its connection. So the joiner reads the reason on it.
            conn.close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
            co_return;
        }
        // One clock for the whole ceremony and its recording.
        const CeremonyClock now = co_await env.clock();
        // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
        auto load = [files = env.files, machine = env.machine, at = now()] {
            return load_responder_files(files(), machine(), at);
        };
        auto read = co_await rt::run_blocking(std::string(RESPONDER_READ_WORK), std::move(load));
        if (!read) {
            write_diag_line("PAIRING_ATTEMPT_FAIL: {}", read.error().text);
            close_unserved(conn, read.error().text);
            co_return;
        }
        ResponderFiles& loaded = *read;
        const SubnetStore& subnets = loaded.subnets;
        RosterStore& roster = loaded.roster;
        // Copies: the recording runs off the workers, and goes on should this task go first.
        const auto own_records = [subnets, own_hex = public_key_hex(own_key), self = loaded.self](RosterStore& into) {
            put_self_entries(into, subnets, own_hex, self);
        };
        own_records(roster);
        // Read while the connection is surely open: a joiner that has what it
        // came for may close it before the recording starts.
        const PeerAddr joiner_addr = peer_addr(conn);

        auto ceremony = co_await rt::timeout(
            env.times.ceremony_bound, run_responder_wire(conn, own_key, subnets, roster, slot->limiter, now));
        if (!ceremony) {
            write_diag_line("PAIRING_TIMEOUT: {}", ceremony_exceeded(env.times));
        } else if (!*ceremony) {
            // The error may carry the joiner's own words: its subnet name, its close reason.
            write_diag_line("PAIRING_ATTEMPT_FAIL: {}", ceremony->error().fmt());
        } else {
            const std::string key = (*ceremony)->joiner_pubkey_hex;
            const std::string subnet = (*ceremony)->subnet;
            auto record = [paired = std::move(**ceremony), joiner_addr, own_records, files = loaded.files,
                           at = now(), wait = env.times.store_lock_wait] {
                record_paired_joiner(paired, joiner_addr, own_records, files, at, wait);
            };
            if (auto recorded = co_await rt::run_blocking(std::string(RESPONDER_RECORD_WORK), std::move(record));
                !recorded) {
                write_diag_line("PAIRING_ROSTER_SAVE_FAIL: joiner {} not recorded in subnet '{}': {}", key, subnet,
                                recorded.error().text);
            }
        }
    }
    // The joiner lets go of the connection when its join is over.
    (void)co_await rt::timeout(env.times.close_wait, conn.closed());
}

}  // namespace

rt::Task<void> run_responder(quic::Connection conn, IdentityPublicKey own_key, std::shared_ptr<PairingSlot> slot,
                             PairingEnv env) {
    // A failure thrown in this connection's turn (an allocation that failed)
    // ends it alone: the slot is let go as the frames unwind, and the accept
    // path serves the next connection.
    std::exception_ptr failed;
    try {
        co_await serve_pairing(conn, own_key, std::move(slot), std::move(env));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        const std::string why = failure_text(failed);
        write_diag_line("PAIRING_ATTEMPT_FAIL: {}", why);
        close_unserved(conn, why);
    }
}

}  // namespace kiv
