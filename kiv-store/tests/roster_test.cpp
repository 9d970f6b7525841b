/*
 * Tests the roster store: exact pretty text on save and the round trip back, what reading
 * tolerates and what makes a whole file unreadable, setting an unreadable file aside before a
 * save, epoch rules for upserts, tombstones, filtering by subnet and the machine label. Most tests
 * use the RosterTest fixture, which gives each test its own temporary folder and a roster.json
 * path inside it. They call load_roster_from and save_roster_to directly with that path.
 */
#include "store/roster.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Gives each test a temporary folder, the roster path inside it and helpers to write that file and
// to find the files set aside next to it.
class RosterTest : public ::testing::Test {
protected:
    void put(const std::string& content) const { testing::put_file(file_, content); }
    // Finds every file in the folder whose name starts with roster.json.unreadable-, the form a
    // save gives to an unreadable roster it moves out of the way.
    std::vector<fs::path> set_aside_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("roster.json.unreadable-")) out.push_back(e.path());
        }
        return out;
    }
    // Members initialise in declaration order: dir_ reads tmp_, and file_ reads dir_, so this
    // order must stay.
    testing::TempDir tmp_{"kiv-roster"};
    fs::path dir_ = tmp_.path();
    fs::path file_ = dir_ / "roster.json";
};

// The subnet comes before the key here, but RosterEntry takes pubkey first, so the two are swapped
// when the entry is built. machine_id is fixed at "mid", there is no address and last_seen is
// fixed.
RosterEntry entry(std::string subnet, std::string pk, std::uint64_t epoch, std::string label = "box") {
    return RosterEntry{std::move(pk), std::move(subnet), std::move(label), "mid", std::nullopt, "1700000000", epoch};
}

// KIV_HOME points into the temporary folder. A missing file loads as an empty store, and saving it
// creates the identity folder below that home.
TEST_F(RosterTest, MissingFileSavesEmptyStoreAndFolders) {
    ::setenv("KIV_HOME", (dir_ / "home").c_str(), 1);
    RosterStore store = load_roster();
    EXPECT_TRUE(store.members.empty());
    EXPECT_TRUE(store.tombstones.empty());
    ASSERT_TRUE(save_roster(store).has_value());
    EXPECT_EQ(slurp(dir_ / "home" / "identity" / "roster.json"), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
    ::unsetenv("KIV_HOME");
}

// Saved text uses a two-space indent and a fixed field order, and writes é as raw UTF-8 bytes. A
// member with no address has no address key at all.
TEST_F(RosterTest, ExactPrettyOutputAndRoundTrip) {
    RosterStore store;
    put_member(store, "home", "aa11", "desk", "m1",
               json::Value::parse(R"({"node":"aa11","direct":["127.0.0.1:5"],"relay":null})"), "17", 3);
    put_member(store, "home", "bb22", "lap\u00e9", "m2", std::nullopt, "18", 0);
    add_tombstone(store, "home", "cc33", "19");
    ASSERT_TRUE(save_roster_to(store, file_).has_value());
    // The literal is split so the raw bytes C3 A9 can sit in the middle of the raw strings.
    EXPECT_EQ(slurp(file_), R"({
  "members": [
    {
      "pubkey_hex": "aa11",
      "subnet": "home",
      "label": "desk",
      "machine_id": "m1",
      "address": {
        "node": "aa11",
        "direct": [
          "127.0.0.1:5"
        ],
        "relay": null
      },
      "last_seen": "17",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "bb22",
      "subnet": "home",
      "label": "lap)" "\xc3\xa9" R"(",
      "machine_id": "m2",
      "last_seen": "18",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "cc33",
      "subnet": "home",
      "stamp": "19"
    }
  ]
})");
    RosterStore back = load_roster_from(file_);
    ASSERT_EQ(back.members.size(), 2u);
    // The address is kept as a JSON value and dumps compactly with its key order kept.
    EXPECT_EQ(back.members[0].address->dump(), R"({"node":"aa11","direct":["127.0.0.1:5"],"relay":null})");
    EXPECT_FALSE(back.members[1].address.has_value());
    ASSERT_EQ(back.tombstones.size(), 1u);
    EXPECT_EQ(back.tombstones[0].stamp, "19");
}

// Unknown keys are ignored at every level, a null address counts as absent, and lease_epoch may
// reach UINT64_MAX. A member may also be a seven-element array in field order.
TEST_F(RosterTest, LenientReading) {
    put(R"({"future":1,"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m",)"
        R"("address":null,"last_seen":"t","lease_epoch":18446744073709551615,"extra":[1,2]},)"
        R"(["q","s","l","m",{"a":1,"a":2},"t",1]]})");
    RosterStore store = load_roster_from(file_);
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_FALSE(store.members[0].address.has_value());
    EXPECT_EQ(store.members[0].lease_epoch, UINT64_MAX);
    EXPECT_EQ(store.members[1].pubkey_hex, "q");
    EXPECT_EQ(store.members[1].address->dump(), R"({"a":2})") << "inside an address a repeat keeps the last value";
    EXPECT_TRUE(store.tombstones.empty());
    ASSERT_TRUE(save_roster_to(store, file_).has_value());
    const std::string saved = slurp(file_);
    EXPECT_EQ(saved.find("extra"), std::string::npos) << "unknown members vanish at the save";
    EXPECT_EQ(saved.find("future"), std::string::npos);
    EXPECT_EQ(saved.find("\"address\": null"), std::string::npos) << "an absent address is left out";
    EXPECT_TRUE(set_aside_files().empty()) << "a readable file is not set aside";
}

// Each text makes the whole file unreadable, so nothing loads rather than a part. The failures are
// a missing or non-integer epoch, an epoch out of range, a repeated key outside an address, wrong
// types, a null, a byte-order mark, trailing text, a wrong array length, bytes that are not UTF-8,
// and a top level that is not an object.
TEST_F(RosterTest, UnreadableFilesLoadEmpty) {
    const std::string ok_entry = R"("pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"t")";
    const std::string cases[] = {
        "{\"members\":[{" + ok_entry + "}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":-1}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":1.5}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":1e3}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":18446744073709551616}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":1,\"label\":\"again\"}]}",
        "{\"members\":[{" + ok_entry + ",\"lease_epoch\":\"1\"}]}",
        R"({"members":[],"members":[]})",
        R"({"members":{}})",
        R"({"tombstones":[{"pubkey_hex":"p","subnet":"s"}]})",
        R"({"tombstones":[{"pubkey_hex":"p","subnet":"s","stamp":null}]})",
        R"({"members":null})",
        "\xef\xbb\xbf{}",
        "{} {}",
        "{}x",
        R"({"members":[["p","s","l","m",null,"t",1,"extra"]]})",
        "{\"members\":[],\"x\":\"\xff\"}",
        "[[],[],[]]",
        "not json",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        put(c);
        RosterStore store = load_roster_from(file_);
        EXPECT_TRUE(store.members.empty());
        EXPECT_TRUE(store.tombstones.empty());
    }
    // Shows that the entry the cases share is itself readable, so each case fails for its own
    // change.
    put(R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"l","machine_id":"m","last_seen":"t","lease_epoch":1}]})");
    EXPECT_EQ(load_roster_from(file_).members.size(), 1u) << "the fixture itself is readable";
}

// The save renames the unreadable file aside instead of writing over it. The new file holds only
// the member added after the load.
TEST_F(RosterTest, UnreadableFileIsSetAsideBeforeSave) {
    const std::string garbage = R"({"members":[{"pubkey_hex":"p","subnet":"s"}]} trailing)";
    put(garbage);
    RosterStore store = load_roster_from(file_);
    EXPECT_TRUE(store.members.empty());
    put_member(store, "s", "p2", "l", "m", std::nullopt, "t", 1);
    ASSERT_TRUE(save_roster_to(store, file_).has_value());
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), garbage) << "the unreadable content is kept, not lost";
    EXPECT_EQ(load_roster_from(file_).members.size(), 1u);
}

json::Value nested_arrays(int depth) {
    json::Value v = "deep";
    for (int i = 0; i < depth; ++i) v = json::Value::array({std::move(v)});
    return v;
}

// ROSTER_ADDRESS_MAX_DEPTH is exactly the deepest address a saved roster reads back with.
TEST_F(RosterTest, TheDeepestAddressThatReadsBack) {
    // At the limit, saving and loading give back the same store. One level deeper still saves, but
    // the whole file then reads back empty.
    for (const int depth : {ROSTER_ADDRESS_MAX_DEPTH, ROSTER_ADDRESS_MAX_DEPTH + 1}) {
        SCOPED_TRACE(depth);
        RosterStore store;
        put_member(store, "home", "aa", "desk", "m1", std::nullopt, "17", 1);
        put_member(store, "home", "bb", "lap", "m2", nested_arrays(depth), "18", 2);
        ASSERT_EQ(json::nesting_depth(*store.members[1].address), depth);
        ASSERT_TRUE(save_roster_to(store, file_).has_value());
        const RosterStore loaded = load_roster_from(file_);
        if (depth <= ROSTER_ADDRESS_MAX_DEPTH) {
            EXPECT_EQ(json::encode(loaded), json::encode(store));
        } else {
            EXPECT_TRUE(loaded.members.empty());
        }
    }
}

// A label that is not UTF-8 fails the save with the store's prefix and writes no file. A parent
// path that is a plain file fails too, and the text is then just the prefix plus the cause.
TEST_F(RosterTest, SaveErrors) {
    RosterStore store;
    put_member(store, "s", "p", "\xff", "m", std::nullopt, "t", 1);
    auto bad = save_roster_to(store, file_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().fmt().starts_with("roster store io: ")) << bad.error().fmt();
    EXPECT_FALSE(fs::exists(file_));

    std::ofstream(dir_ / "plain") << "x";
    auto no_dir = save_roster_to(RosterStore{}, dir_ / "plain" / "roster.json");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().fmt(), "roster store io: " + no_dir.error().cause());
}

// Members are keyed on subnet and key, case-sensitively. An epoch equal to or below the stored one
// is Stale and changes nothing. For "aa", epoch 5 is inserted, a second 5 and then 4 are Stale,
// and 6 replaces it at index 0.
TEST_F(RosterTest, UpsertOutcomes) {
    RosterStore store;
    EXPECT_EQ(upsert_member(store, entry("home", "aa", 5)), UpsertOutcome::Inserted);
    EXPECT_EQ(upsert_member(store, entry("home", "bb", 1)), UpsertOutcome::Inserted);
    EXPECT_EQ(upsert_member(store, entry("home", "aa", 5, "other")), UpsertOutcome::Stale);
    EXPECT_EQ(store.members[0].label, "box") << "a stale entry changes nothing";
    EXPECT_EQ(upsert_member(store, entry("home", "aa", 4, "older")), UpsertOutcome::Stale);
    EXPECT_EQ(upsert_member(store, entry("home", "aa", 6, "newer")), UpsertOutcome::Replaced);
    EXPECT_EQ(store.members[0].label, "newer") << "replaced in place";
    EXPECT_EQ(store.members[0].lease_epoch, 6u);
    EXPECT_EQ(upsert_member(store, entry("work", "aa", 0)), UpsertOutcome::Inserted);
    EXPECT_EQ(upsert_member(store, entry("home", "AA", 0)), UpsertOutcome::Inserted) << "keys are case-sensitive";
    EXPECT_EQ(store.members.size(), 4u);

    // This lowers aa from epoch 6 to 1 at the same index.
    put_member(store, "home", "aa", "put", "m", std::nullopt, "t", 1);
    EXPECT_EQ(store.members[0].label, "put") << "put_member replaces whatever the epochs";
    EXPECT_EQ(store.members[0].lease_epoch, 1u);
    EXPECT_EQ(store.members.size(), 4u);
}

// A repeated add_tombstone keeps the first stamp. Loading does not merge duplicates, and
// clear_tombstone removes every match, returning false only when there is none.
TEST_F(RosterTest, Tombstones) {
    RosterStore store;
    add_tombstone(store, "home", "aa", "1");
    add_tombstone(store, "home", "aa", "2");
    ASSERT_EQ(store.tombstones.size(), 1u);
    EXPECT_EQ(store.tombstones[0].stamp, "1");
    EXPECT_TRUE(is_tombstoned(store, "home", "aa"));
    EXPECT_FALSE(is_tombstoned(store, "work", "aa"));
    EXPECT_FALSE(clear_tombstone(store, "home", "bb"));
    EXPECT_EQ(store.tombstones.size(), 1u);

    put(R"({"tombstones":[{"pubkey_hex":"aa","subnet":"s","stamp":"1"},{"pubkey_hex":"bb","subnet":"s","stamp":"2"},)"
        R"({"pubkey_hex":"aa","subnet":"s","stamp":"3"}]})");
    RosterStore loaded = load_roster_from(file_);
    ASSERT_EQ(loaded.tombstones.size(), 3u);
    EXPECT_TRUE(clear_tombstone(loaded, "s", "aa"));
    ASSERT_EQ(loaded.tombstones.size(), 1u);
    EXPECT_EQ(loaded.tombstones[0].pubkey_hex, "bb");
}

// Copies one subnet's members and tombstones in their stored order and leaves the source store
// unchanged; an unknown subnet gives an empty store.
TEST_F(RosterTest, RosterForSubnet) {
    RosterStore store;
    upsert_member(store, entry("a", "1", 0));
    upsert_member(store, entry("b", "2", 0));
    upsert_member(store, entry("a", "3", 0));
    add_tombstone(store, "b", "9", "t");
    add_tombstone(store, "a", "8", "t");
    RosterStore a = roster_for_subnet(store, "a");
    ASSERT_EQ(a.members.size(), 2u);
    EXPECT_EQ(a.members[0].pubkey_hex, "1");
    EXPECT_EQ(a.members[1].pubkey_hex, "3");
    ASSERT_EQ(a.tombstones.size(), 1u);
    EXPECT_EQ(a.tombstones[0].pubkey_hex, "8");
    RosterStore none = roster_for_subnet(store, "zzz");
    EXPECT_TRUE(none.members.empty());
    EXPECT_TRUE(none.tombstones.empty());
    EXPECT_EQ(store.members.size(), 3u);
}

// COMPUTERNAME is trimmed. A blank, empty or non-UTF-8 value gives no label, and only an unset
// variable falls back to the host name. The caller's value is put back at the end.
TEST_F(RosterTest, MachineLabel) {
    const char* saved = std::getenv("COMPUTERNAME");
    const std::string keep = saved ? saved : "";
    // Zero-filled, and one byte is held back from gethostname, so the name stays NUL-terminated
    // even when it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::optional<std::string> host_label =
        std::string(host).empty() ? std::nullopt : std::optional<std::string>(host);

    struct Case {
        const char* value;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"  DESK-7 \t", "DESK-7"},
        {" \n ", std::nullopt},  // a set but blank name is no label, not the host name
        {"", std::nullopt},
        {"\xff", std::nullopt},  // not valid UTF-8
    };
    for (const Case& c : cases) {
        ::setenv("COMPUTERNAME", c.value, 1);
        EXPECT_EQ(machine_label(), c.want) << '"' << c.value << '"';
    }
    ::unsetenv("COMPUTERNAME");
    EXPECT_EQ(machine_label(), host_label) << "only an unset name leaves it to the host name";
    if (saved) ::setenv("COMPUTERNAME", keep.c_str(), 1);
}

}  // namespace
}  // namespace kiv
