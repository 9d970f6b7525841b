/*
 * Tests the subnet registry: how Instance, NodeLabel and SubnetRegistry are written as pretty JSON
 * and read back, how subnet names become file paths, and how repair_stale_registrations and
 * write_json_atomic behave on disk. Each repair runs in a child process through run_repair, so
 * that its standard error can be compared whole. The child writes its changed roster and evictions
 * to a report beside the registry directory, and the parent reads that report back. The write
 * tests pass their own pause callback, so retries are recorded instead of slept. Each test uses a
 * fresh TempDir, so no files are shared between tests.
 */
#include "net/registry.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "net/pairing/clock.h"
#include "store/storefile.h"

namespace kiv {

// Found by gtest next to the type, for readable failures.
void PrintTo(const RekeyEviction& e, std::ostream* os) {
    *os << "{" << e.label << ", " << e.machine_id << ", " << e.old_node << " -> " << e.new_node << "}";
}

namespace {

namespace fs = std::filesystem;

using testing::put_file;
using testing::slurp;
using testing::TempDir;

// The comma expression calls set_ntp_enabled(false) while this file's statics are set up, before
// any test runs, and leaves a constant that is always true.
const bool NTP_OFF = (set_ntp_enabled(false), true);

// Members come out in their declared order, absent optionals are left out, and map keys come out
// sorted: "a" is written before "b" although "b" was set first.
TEST(RegistryJson, WritesPrettyInMemberOrderLeavingOutWhatIsAbsent) {
    // Reading the constant keeps its initializer, and with it the set_ntp_enabled call, tied to
    // this test.
    ASSERT_TRUE(NTP_OFF);
    SubnetRegistry reg;
    // Every one of the nine members is set, so all nine appear in the text, with shell_adapters as
    // an array.
    reg.by_id["b"] = {Instance{"n2", Status::Offline, 7, "cpu", 1700000000123, {"sh", "pwsh"}, "L", "M", "E"}};
    // Members left empty are not written, so these two instances show only node, status and epoch.
    reg.by_id["a"] = {Instance{"n1", Status::Dormant, 0, {}, {}, {}, {}, {}, {}},
                      Instance{"n3", Status::Suspended, 1, {}, {}, {}, {}, {}, {}}};
    reg.node_labels["x"] = NodeLabel{"Lab", 2};
    // store_pretty_text can fail, and its error text is printed if it does.
    auto text = store_pretty_text(json::encode(reg));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "by_id": {
    "a": [
      {
        "node": "n1",
        "status": "Dormant",
        "epoch": 0
      },
      {
        "node": "n3",
        "status": "Suspended",
        "epoch": 1
      }
    ],
    "b": [
      {
        "node": "n2",
        "status": "Offline",
        "epoch": 7,
        "resources": "cpu",
        "last_active_ms": 1700000000123,
        "shell_adapters": [
          "sh",
          "pwsh"
        ],
        "node_label": "L",
        "machine_id": "M",
        "endpoint_type": "E"
      }
    ]
  },
  "node_labels": {
    "x": {
      "label": "Lab",
      "epoch": 2
    }
  }
})");
    // A lone Instance at top level gets the same two-space layout as one nested in the registry.
    EXPECT_EQ(*store_pretty_text(json::encode(Instance{"n", Status::Active, 1, {}, {}, {}, {}, {}, {}})),
              "{\n  \"node\": \"n\",\n  \"status\": \"Active\",\n  \"epoch\": 1\n}");
}

// Reading by the store rules the repair applies (duplicates kept, so that a
// repeated member is caught at any depth).
template <class T>
std::string read_error(std::string_view text) {
    // Gives an empty string when the text reads, and otherwise the decoder's formatted error, so a
    // case can compare both outcomes with one string.
    auto r = json::decode_text<T>(text, json::Duplicates::keep_all);
    return r ? "" : r.error().fmt();
}

// Each type reads from an object, with members in any order, unknown members ignored and null
// allowed for an optional. It also reads from an array taken by position. For Instance, an array
// of three elements reads but one of two does not, and the error still names all nine elements.
TEST(RegistryJson, ReadingRules) {
    struct Case {
        std::string_view text;
        std::string error;  // empty: reads
    };
    const Case instances[] = {
        {R"({"epoch":2,"future":[1],"status":"Suspended","node":"n"})", ""},
        {R"(["n","Dormant",4])", ""},
        {R"(["n","Offline",1,"r",5,["sh"],"L","M","E"])", ""},
        {R"({"node":"n","status":"Active","epoch":1,"resources":null})", ""},
        {R"({"node":"n","status":"active","epoch":1})",
         "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
        {R"({"node":"n","status":"Active"})", "missing field `epoch`"},
        {R"({"node":"n","node":"m","status":"Active","epoch":1})", "duplicate field `node`"},
        {R"(["n","Active"])", "invalid length 2, expected struct Instance with 9 elements"},
    };
    for (const Case& c : instances) EXPECT_EQ(read_error<Instance>(c.text), c.error) << c.text;

    const Case labels[] = {
        {R"({"epoch":3,"label":"L"})", ""},
        {R"(["L",3])", ""},
        {R"({"label":"L"})", "missing field `epoch`"},
    };
    for (const Case& c : labels) EXPECT_EQ(read_error<NodeLabel>(c.text), c.error) << c.text;

    // Both an empty object and an empty array read as an empty registry. In the array form, the
    // first element is by_id and the second node_labels. Duplicate members are caught nested
    // inside by_id as well as at the top level.
    const Case registries[] = {
        {R"({})", ""},
        {R"([])", ""},
        {R"([{"k":[["n","Active",1]]},{"x":["L",2]}])", ""},
        {R"({"by_id":{"k":[{"node":"n","status":"Active","epoch":1,"epoch":2}]}})", "duplicate field `epoch`"},
        {R"({"node_labels":{},"by_id":{},"node_labels":{}})", "duplicate field `node_labels`"},
    };
    for (const Case& c : registries) EXPECT_EQ(read_error<SubnetRegistry>(c.text), c.error) << c.text;

    // Checks that array positions fill the members in declared order: the fifth element becomes
    // last_active_ms and the ninth becomes endpoint_type.
    auto full = json::decode_text<Instance>(R"(["n","Offline",1,"r",5,["sh"],"L","M","E"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, Status::Offline);
    EXPECT_EQ(full->last_active_ms, 5u);
    EXPECT_EQ(full->shell_adapters, std::vector<std::string>{"sh"});
    EXPECT_EQ(full->endpoint_type, "E");
    auto nested = json::decode_text<SubnetRegistry>(R"([{"k":[["n","Active",1]]},{"x":["L",2]}])");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->by_id.at("k").at(0).node, "n");
    EXPECT_EQ(nested->node_labels.at("x").epoch, 2u);
}

// short_id keeps the first eight characters, counted as code points rather than bytes. Nine
// two-byte "é" or nine four-byte emoji are cut to eight whole characters, and shorter input, empty
// included, comes back unchanged.
TEST(Registry, ShortIdCountsCharacters) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"", ""},
        {"ab", "ab"},
        {"12345678", "12345678"},
        {"123456789abc", "12345678"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"},
    };
    for (auto [text, expected] : table) EXPECT_EQ(short_id(text), expected) << text;
}

// A subnet name is taken only as a single file name and ".json" is appended: "..." gives
// "....json", and a backslash or colon is kept. An empty name, ".", "..", anything containing "/",
// and a name with an embedded NUL all give no path.
TEST(Registry, PathsTakeOnlyPlainFileNames) {
    const fs::path dir = "/data/identity/registry";
    const std::pair<std::string_view, const char*> table[] = {
        {"home", "/data/identity/registry/home.json"},
        {"...", "/data/identity/registry/....json"},
        {"a\\b:c", "/data/identity/registry/a\\b:c.json"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"../home", nullptr},
        {"a/b", nullptr},
        {"/etc/x", nullptr},
        {std::string_view("a\0b", 3), nullptr},
    };
    for (auto [subnet, path] : table) {
        const auto got = registry_file_path(dir, subnet);
        if (path == nullptr) {
            EXPECT_FALSE(got) << subnet;
        } else {
            ASSERT_TRUE(got) << subnet;
            EXPECT_EQ(got->string(), path);
        }
    }
    // The evicted-ids file has a fixed name inside the same directory, whatever the subnet.
    EXPECT_EQ(evict_meta_path(dir).string(), "/data/identity/registry/repair-evict.meta");
}

// What one repair, run in a child so that its standard error can be read, did.
struct Outcome {
    // The child's whole standard error, exactly as captured.
    std::string err;
    std::vector<RekeyEviction> evictions;
    RosterStore roster;
};

// The roster is passed by value and changed only inside the child; the changed copy comes back
// through the report file. A nonzero exit is a failure. A missing report adds a failure and
// returns an outcome holding only the captured error.
Outcome run_repair(const fs::path& registry_dir, RosterStore roster, std::string_view subnet,
                   std::string_view new_node, IntroRef intro) {
    // The report sits in the parent of the registry directory, so names_in(dir) never sees it
    // among the files the repair leaves.
    const fs::path report = registry_dir.parent_path() / "outcome.json";
    const auto child = testing::capture_child(STDERR_FILENO, [&] {
        auto evictions = repair_stale_registrations(roster, subnet, new_node, intro, registry_dir);
        json::Value out = json::Value::object();
        out["roster"] = json::encode(roster);
        out["evictions"] = json::Value::array();
        for (const RekeyEviction& e : evictions) {
            // Each eviction goes out as a four-element array of label, machine_id, old_node and
            // new_node, and is read back by the same indexes further down.
            out["evictions"].push_back(json::Value::array({e.label, e.machine_id, e.old_node, e.new_node}));
        }
        put_file(report, *json::to_compact(out));
    });
    EXPECT_EQ(child.exit_code(), 0);
    Outcome outcome{child.out, {}, {}};
    auto out = json::parse(slurp(report));
    if (!out) {
        ADD_FAILURE() << "the child left no outcome";
        return outcome;
    }
    outcome.roster = *json::decode<RosterStore>((*out)["roster"]);
    for (const auto& e : (*out)["evictions"]) {
        outcome.evictions.push_back(RekeyEviction{e[0].get<std::string>(), e[1].get<std::string>(),
                                                  e[2].get<std::string>(), e[3].get<std::string>()});
    }
    return outcome;
}

// Lists only the entries directly in dir, not in its subdirectories.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// In rekeyed lines these keys show only their first eight characters, e.g. "1111aaaa".
constexpr std::string_view N1 = "1111aaaa1111aaaa";  // the old key of the joining machine
constexpr std::string_view N2 = "2222bbbb2222bbbb";  // the key it presents now
constexpr std::string_view M = "feedfacefeedface";   // its machine id

// Ids are passed already shortened. Each is followed by U+2026, and the line ends in a newline,
// because the error is compared whole.
std::string rekeyed(std::string_view label, std::string_view id8, std::string_view old8, std::string_view new8) {
    return fmt::format("MACHINE_REKEYED:home machine '{}' (id {}\u2026): last seen as {}\u2026, now presents {}\u2026 "
                       "(roster tombstoned \u2014 awareness only, not a block)\n",
                       label, id8, old8, new8);
}

// The rule shown by these cases: an entry is stale only when its node_label equals the intro label
// exactly ("Lab" does not match "lab"), its machine_id equals a nonempty intro machine id, and its
// node is not the new node. A key whose list becomes empty is dropped, while a key that was
// already empty ("k3") stays. Evicted ids are merged into repair-evict.meta sorted, e.g.
// ["0000","zzzz"] plus the evicted id gives 0000, 1111…, zzzz.
TEST(Registry, RepairEdgeCases) {
    struct Case {
        const char* what;
        std::optional<std::string> registry;  // home.json before; none: no file
        std::optional<std::string> meta;      // repair-evict.meta before
        IntroRef intro;
        std::string_view new_node;
        std::vector<std::string> evicted;           // old nodes, in order
        std::string err;                            // the whole standard error
        std::optional<std::string> registry_after;  // none: untouched
        std::optional<std::string> meta_after;      // none: untouched (or still absent)
    };
    // Only k1 is stale: k2 shares the machine id, but its label is "other".
    const std::string one_stale =
        R"({"by_id":{"k1":[{"node":"1111aaaa1111aaaa","status":"Active","epoch":3,"node_label":"lab",)"
        R"("machine_id":"feedfacefeedface"}],"k2":[{"node":"3333cccc3333cccc","status":"Dormant","epoch":1,)"
        R"("node_label":"other","machine_id":"feedfacefeedface"}]},"node_labels":{}})";
    const std::string one_stale_after = R"({
  "by_id": {
    "k2": [
      {
        "node": "3333cccc3333cccc",
        "status": "Dormant",
        "epoch": 1,
        "node_label": "other",
        "machine_id": "feedfacefeedface"
      }
    ]
  },
  "node_labels": {}
})";
    // Machine id and both nodes are shortened to eight characters.
    const std::string line = rekeyed("lab", "feedface", "1111aaaa", "2222bbbb");
    const std::vector<std::string> n1 = {std::string(N1)};
    // Where nothing is evicted, or the registry is missing or unreadable, standard error stays
    // empty and neither file is touched. A meta file that does not parse is replaced by the ids
    // evicted now.
    const std::vector<Case> cases = {
        {"one stale node", one_stale, R"(["0000","zzzz"])", {"lab", M}, N2, n1, line, one_stale_after,
         "[\n  \"0000\",\n  \"1111aaaa1111aaaa\",\n  \"zzzz\"\n]"},
        {"no meta file yet", one_stale, {}, {"lab", M}, N2, n1, line, one_stale_after,
         "[\n  \"1111aaaa1111aaaa\"\n]"},
        {"a malformed meta file holds only the ids evicted now", one_stale, "not json", {"lab", M}, N2, n1, line,
         one_stale_after, "[\n  \"1111aaaa1111aaaa\"\n]"},
        {"the new node itself is never stale",
         R"({"by_id":{"k":[{"node":"2222bbbb2222bbbb","status":"Active","epoch":1,"node_label":"lab",)"
         R"("machine_id":"feedfacefeedface"}]}})",
         R"(["0000"])", {"lab", M}, N2, {}, "", {}, {}},
        {"no label, no machine id, or another machine: never stale",
         R"({"by_id":{"k":[{"node":"1111aaaa1111aaaa","status":"Active","epoch":1,"machine_id":"feedfacefeedface"},)"
         R"({"node":"3333cccc3333cccc","status":"Active","epoch":1,"node_label":"lab"},)"
         R"({"node":"4444dddd4444dddd","status":"Active","epoch":1,"node_label":"Lab","machine_id":"feedfacefeedface"},)"
         R"({"node":"5555eeee5555eeee","status":"Active","epoch":1,"node_label":"lab","machine_id":"feedface"}]}})",
         {}, {"lab", M}, N2, {}, "", {}, {}},
        {"two machines without a machine id are not one machine",
         R"({"by_id":{"k":[{"node":"1111aaaa1111aaaa","status":"Active","epoch":1,"node_label":"lab","machine_id":""}]}})",
         R"(["0000"])", {"lab", ""}, N2, {}, "", {}, {}},
        {"one old node under two keys is evicted once, from both",
         R"({"by_id":{"k1":[{"node":"1111aaaa1111aaaa","status":"Active","epoch":1,"node_label":"lab",)"
         R"("machine_id":"feedfacefeedface"}],"k2":[{"node":"3333cccc3333cccc","status":"Offline","epoch":2},)"
         R"({"node":"1111aaaa1111aaaa","status":"Dormant","epoch":2,"node_label":"lab",)"
         R"("machine_id":"feedfacefeedface"}],"k3":[]}})",
         {}, {"lab", M}, N2, n1, line,
         R"({
  "by_id": {
    "k2": [
      {
        "node": "3333cccc3333cccc",
        "status": "Offline",
        "epoch": 2
      }
    ],
    "k3": []
  },
  "node_labels": {}
})",
         "[\n  \"1111aaaa1111aaaa\"\n]"},
        {"no registry file: nothing at all", {}, {}, {"lab", M}, N2, {}, "", {}, {}},
        {"a malformed registry file: nothing at all", R"({"by_id":{"k":5}})", R"(["0000"])", {"lab", M}, N2, {}, "",
         {}, {}},
        {"absent members stay absent, an empty shell_adapters goes, node_labels stay",
         R"({"node_labels":{"z":{"epoch":9,"label":"Z"}},"by_id":{"k":[)"
         R"({"node":"1111aaaa1111aaaa","status":"Active","epoch":1,"node_label":"lab","machine_id":"feedfacefeedface"},)"
         R"({"machine_id":"m","node":"6666","epoch":4,"status":"Suspended","shell_adapters":[],"resources":null}]}})",
         {}, {"lab", M}, N2, n1, line,
         R"({
  "by_id": {
    "k": [
      {
        "node": "6666",
        "status": "Suspended",
        "epoch": 4,
        "machine_id": "m"
      }
    ]
  },
  "node_labels": {
    "z": {
      "label": "Z",
      "epoch": 9
    }
  }
})",
         "[\n  \"1111aaaa1111aaaa\"\n]"},
        {"short ids are printed whole, each followed by the ellipsis",
         R"({"by_id":{"k":[{"node":"o1","status":"Active","epoch":1,"node_label":"lab","machine_id":"m1"}]}})", {},
         {"lab", "m1"}, "n2", {"o1"}, rekeyed("lab", "m1", "o1", "n2"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}",
         "[\n  \"o1\"\n]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp.path() / "registry";
        fs::create_directory(dir);
        if (c.registry) put_file(dir / "home.json", *c.registry);
        if (c.meta) put_file(dir / "repair-evict.meta", *c.meta);
        RosterStore roster;
        // The roster starts with one member and one earlier tombstone, so later checks can tell
        // the entries the repair appended from what was there before.
        roster.members.push_back(RosterEntry{std::string(N1), "home", "lab", std::string(M), {}, "1", 0});
        roster.tombstones.push_back(Tombstone{std::string(N1), "other", "5"});

        // The two clock reads bracket the child, so every new tombstone's stamp, a decimal count
        // of Unix milliseconds, must fall between them.
        const std::uint64_t before = now_unix_ms();
        const Outcome out = run_repair(dir, roster, "home", c.new_node, c.intro);
        const std::uint64_t after = now_unix_ms();

        EXPECT_EQ(out.err, c.err);
        std::vector<RekeyEviction> evictions;
        for (const std::string& node : c.evicted) {
            evictions.push_back({std::string(c.intro.label), std::string(c.intro.machine_id), node,
                                 std::string(c.new_node)});
        }
        EXPECT_EQ(out.evictions, evictions);
        // The earlier tombstone stays first, and one tombstone per evicted node follows in
        // eviction order, with subnet "home".
        ASSERT_EQ(out.roster.tombstones.size(), 1 + c.evicted.size());
        for (std::size_t i = 0; i < c.evicted.size(); ++i) {
            const Tombstone& t = out.roster.tombstones[1 + i];
            EXPECT_EQ(t.pubkey_hex, c.evicted[i]);
            EXPECT_EQ(t.subnet, "home");
            const std::uint64_t stamp = std::stoull(t.stamp);
            EXPECT_TRUE(stamp >= before && stamp <= after) << t.stamp;
        }
        EXPECT_EQ(out.roster.members.size(), 1u) << "members are not touched";

        // Only files that existed before, or the meta file the repair is expected to write, may be
        // present, so no leftover temporary file passes.
        std::set<std::string> files;
        if (c.registry) files.insert("home.json");
        if (c.meta || c.meta_after) files.insert("repair-evict.meta");
        EXPECT_EQ(names_in(dir), files) << "no other file is created or left behind";
        if (c.registry) {
            // With no expected text, the file must still hold its original bytes, so even a
            // re-indent of it would fail the test.
            EXPECT_EQ(slurp(dir / "home.json"), c.registry_after.value_or(*c.registry));
        }
        if (c.meta || c.meta_after) {
            EXPECT_EQ(slurp(dir / "repair-evict.meta"), c.meta_after.value_or(*c.meta));
        }
    }
}

// "../home" would lead to tmp/home.json, which holds a stale entry. The name is refused before any
// lookup: that file stays as it was, the registry directory stays empty, and no tombstone is
// added.
TEST(Registry, ASubnetNameThatIsNoPlainFileNameIsNeverLookedUp) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "registry";
    fs::create_directory(dir);
    // Where "../home" would lead: a registry that would otherwise be repaired.
    const std::string outside =
        R"({"by_id":{"k":[{"node":"o1","status":"Active","epoch":1,"node_label":"lab","machine_id":"m1"}]}})";
    put_file(tmp.path() / "home.json", outside);

    const Outcome out = run_repair(dir, RosterStore{}, "../home", "n2", {"lab", "m1"});
    EXPECT_EQ(out.err, "REGISTRY_REPAIR_SKIPPED: subnet name \"../home\" is not a plain file name\n");
    EXPECT_TRUE(out.evictions.empty());
    EXPECT_TRUE(out.roster.tombstones.empty());
    EXPECT_EQ(slurp(tmp.path() / "home.json"), outside);
    EXPECT_TRUE(names_in(dir).empty());
}

// The temporary name is the target's stem plus ".json.tmp", so "repair-evict.meta" gives
// "repair-evict.json.tmp". A failed rename is retried after pauses of 20, 40, 80 and 160 ms,
// doubling each time. After the fourth pause the write gives up.
TEST(Registry, WriteJsonAtomicTempNamesAndRetries) {
    using std::chrono::milliseconds;
    struct Case {
        const char* target;
        const char* temp;
        int clear_at_pause;  // the pause during which the obstacle goes; -1: never
        std::vector<long> pauses;
    };
    const Case cases[] = {
        {"home.json", "home.json.tmp", -1, {20, 40, 80, 160}},
        {"repair-evict.meta", "repair-evict.json.tmp", -1, {20, 40, 80, 160}},
        {"home.json", "home.json.tmp", 0, {20}},
        {"repair-evict.meta", "repair-evict.json.tmp", 2, {20, 40, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.target << " cleared at " << c.clear_at_pause);
        TempDir tmp;
        const fs::path target = tmp.path() / c.target;
        const fs::path temp = tmp.path() / c.temp;
        // A folder with content cannot be renamed over, whatever the attempt.
        fs::create_directory(target);
        put_file(target / "keep", "k");
        std::vector<long> seen;
        auto r = write_json_atomic(target, "[]", [&](milliseconds d) {
            // The obstacle is removed during the pause with this index. At 0 only the 20 ms pause
            // is recorded before success; at 2, three pauses (20, 40 and 80 ms) are recorded.
            if (static_cast<int>(seen.size()) == c.clear_at_pause) fs::remove_all(target);
            seen.push_back(static_cast<long>(d.count()));
        });
        EXPECT_EQ(seen, c.pauses);
        // After a failure the bytes remain only in the temporary file; after a success they are at
        // the target. Either file has owner read and write only.
        const fs::path written = c.clear_at_pause < 0 ? temp : target;
        EXPECT_EQ(r.has_value(), c.clear_at_pause >= 0);
        EXPECT_EQ(fs::exists(temp), c.clear_at_pause < 0) << "the temporary file stays only after a failure";
        EXPECT_EQ(slurp(written), "[]");
        EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// A replaced file's permission bits carry over to the new one, and a file written where none
// existed gets owner read and write only.
TEST(Registry, WriteJsonAtomicKeepsTheModeOfTheFileItReplaces) {
    struct Case {
        std::optional<fs::perms> before;  // none: no file yet
        fs::perms after;
    };
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {rw | fs::perms::group_read | fs::perms::others_read, rw | fs::perms::group_read | fs::perms::others_read},
        {rw | fs::perms::group_read, rw | fs::perms::group_read},
        {std::nullopt, rw},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path target = tmp.path() / "home.json";
        if (c.before) {
            put_file(target, "{}");
            fs::permissions(target, *c.before);
        }
        ASSERT_TRUE(write_json_atomic(target, "[]", [](std::chrono::milliseconds) {}).has_value());
        EXPECT_EQ(slurp(target), "[]");
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, c.after);
    }
}

// An evicted-ids file that is there but cannot be read now (a link, never
// followed) is left as it is: rewriting it would drop the ids it holds. The
// repair itself still happens, and a line names the file left without the ids
// evicted now.
TEST(Registry, AnEvictMetaThatCannotBeReadIsLeftAsItIs) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "registry";
    fs::create_directory(dir);
    put_file(dir / "home.json",
             R"({"by_id":{"k1":[{"node":"1111aaaa1111aaaa","status":"Active","epoch":3,"node_label":"lab",)"
             R"("machine_id":"feedfacefeedface"}]}})");
    put_file(tmp.path() / "ids", R"(["0000"])");
    // The meta file is a link, and the repair does not follow it, so reading fails with ELOOP. The
    // link and the file it points to both stay unchanged, while home.json is still repaired.
    fs::create_symlink(tmp.path() / "ids", dir / "repair-evict.meta");
    const Outcome out = run_repair(dir, RosterStore{}, "home", N2, {"lab", M});
    ASSERT_EQ(out.evictions.size(), 1u);
    EXPECT_EQ(slurp(dir / "home.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
    EXPECT_TRUE(fs::is_symlink(dir / "repair-evict.meta"));
    EXPECT_EQ(slurp(tmp.path() / "ids"), R"(["0000"])");
    // The rekey line comes first, then one line naming the unreadable file and the system's text
    // for ELOOP.
    EXPECT_EQ(out.err, rekeyed("lab", "feedface", "1111aaaa", "2222bbbb") +
                           fmt::format("REGISTRY_EVICT_META_UNREADABLE: cannot read {}: {}; left as it is, without the "
                                       "ids evicted now\n",
                                       (dir / "repair-evict.meta").string(), IoError::from_errno(ELOOP).text));
}

// Another writer holding the temporary file's lock for ever must not hold the
// repair (and the pairing slot around it) for ever too.
TEST(Registry, WriteJsonAtomicGivesUpOnALockHeldTooLong) {
    // The test itself holds the lock on the temporary name, standing in for another writer.
    TempDir tmp;
    const fs::path target = tmp.path() / "home.json";
    put_file(target, "old");
    auto acquired = LockedFile::acquire(tmp.path() / "home.json.tmp");
    ASSERT_TRUE(acquired.has_value());
    std::optional<LockedFile> other_writer(std::move(*acquired));

    std::atomic<bool> done{false};
    IoResult<void> written;
    // The write runs on its own thread so that a write which never returns cannot hang the test
    // before the bounded wait.
    std::thread writer([&] {
        written = write_json_atomic(target, "[]", [](std::chrono::milliseconds) {});
        done = true;
    });
    const bool ended_on_its_own = testing::wait_until([&] { return done.load(); });
    // The lock is released before join, so the thread can end and join returns even if the write
    // was still waiting.
    other_writer.reset();
    writer.join();
    ASSERT_TRUE(ended_on_its_own) << "the write waited for the lock without a bound";
    ASSERT_FALSE(written.has_value());
    // Giving up is reported as TimedOut, and the target keeps its old bytes.
    EXPECT_EQ(written.error().kind, IoKind::TimedOut);
    EXPECT_EQ(slurp(target), "old");
}

// A link already at the temporary name makes the write fail. The linked file keeps its bytes, and
// no target is created.
TEST(Registry, WriteJsonAtomicFollowsNoLinkAtItsTemporaryName) {
    TempDir tmp;
    put_file(tmp.path() / "victim", "precious");
    fs::create_symlink(tmp.path() / "victim", tmp.path() / "home.json.tmp");
    auto r = write_json_atomic(tmp.path() / "home.json", "{}", [](std::chrono::milliseconds) {});
    EXPECT_FALSE(r);
    EXPECT_EQ(slurp(tmp.path() / "victim"), "precious");
    EXPECT_FALSE(fs::exists(tmp.path() / "home.json"));
}

}  // namespace
}  // namespace kiv
