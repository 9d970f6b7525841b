/*
 * Tests the subnet store end to end: loading from a given file or from the KIV_HOME default,
 * adding records, saving with byte-exact JSON, parsing and encoding seed hex, the creation stamp,
 * and wiping seed text when records are assigned. Each fixture test gets its own temporary
 * directory, with file_ as the store path and put writing raw text there. The tests pin down two
 * levels of leniency. A record with odd values still loads. A structural fault makes the whole
 * file load as an empty store, and the next save moves that file aside instead of overwriting it.
 */
#include "store/subnet.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/freed_watch.h"
#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class SubnetTest : public ::testing::Test {
protected:
    void put(const std::string& content) const { testing::put_file(file_, content); }
    // Declared before dir_ and file_ because members initialise in declaration order, and dir_
    // reads tmp_.path().
    testing::TempDir tmp_{"kiv-subnet"};
    fs::path dir_ = tmp_.path();
    fs::path file_ = dir_ / "subnet.json";
};

// Byte i is i*13, so byte 1 is 0x0d and byte 19 is 247, which is 0xf7. No product passes 255, so
// the cast never wraps, and the hex expected below starts "000d" and ends "f7".
SubnetSeed test_seed() {
    SubnetSeed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 13);
    return s;
}

// With KIV_HOME pointing at a folder that does not exist, loading gives an empty store. Saving
// succeeds and creates home/identity/ on the way.
TEST_F(SubnetTest, MissingFileSavesEmptyStore) {
    ::setenv("KIV_HOME", (dir_ / "home").c_str(), 1);
    SubnetStore store = load_subnets();
    EXPECT_TRUE(store.subnets.empty());
    ASSERT_TRUE(save_subnets(store).has_value());
    EXPECT_EQ(slurp(dir_ / "home" / "identity" / "subnet.json"), "{\n  \"subnets\": []\n}");
    ::unsetenv("KIV_HOME");
}

TEST_F(SubnetTest, AddSubnetAndExactOutput) {
    SubnetStore store;
    // Taken before add_subnet, so a creation stamp in decimal seconds can only be equal or later.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto added = add_subnet(store, "home", test_seed(), 1);
    ASSERT_TRUE(added.has_value());
    // add_subnet returns a pointer into the store's own list, here its last record, not a copy.
    SubnetRecord& rec = **added;
    EXPECT_EQ(&rec, &store.subnets.back());
    EXPECT_EQ(rec.seed_hex, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7") << "bytes below 16 keep their leading zero";
    EXPECT_FALSE(rec.hide_new_endpoints);
    EXPECT_FALSE(rec.prev_seed_hex.has_value());
    EXPECT_GE(std::stoll(rec.created), before);
    EXPECT_EQ(seed_bytes(rec), test_seed());

    // Pinned so the saved text can be compared exactly. An absent prev_seed_hex is left out of the
    // output rather than written as null.
    rec.created = "1700000000";
    ASSERT_TRUE(save_subnets_to(store, file_).has_value());
    EXPECT_EQ(slurp(file_), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7",
      "epoch": 1,
      "created": "1700000000",
      "hide_new_endpoints": false
    }
  ]
})");

    // A taken name fails with AlreadyExists and changes nothing. The store keeps one record, and
    // its epoch stays 1, not 9.
    auto again = add_subnet(store, "home", test_seed(), 9);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), SubnetError::Kind::AlreadyExists);
    EXPECT_EQ(again.error().fmt(), "subnet already exists: home");
    EXPECT_EQ(store.subnets.size(), 1u);
    EXPECT_EQ(store.subnets[0].epoch, 1u);
    EXPECT_TRUE(add_subnet(store, "Home", test_seed(), 2).has_value()) << "names are case-sensitive";
    EXPECT_TRUE(add_subnet(store, "", test_seed(), 2).has_value()) << "an empty name is taken too";
}

TEST_F(SubnetTest, ErrorTexts) {
    EXPECT_EQ(SubnetError::not_found("x").fmt(), "subnet not found: x");
    EXPECT_EQ(SubnetError::io("disk full").fmt(), "subnet store io: disk full");
    std::ofstream(dir_ / "plain") << "x";
    // The parent path is a regular file, so the save cannot create its folder and reports an Io
    // error.
    auto no_dir = save_subnets_to(SubnetStore{}, dir_ / "plain" / "subnet.json");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().kind(), SubnetError::Kind::Io);
    EXPECT_TRUE(no_dir.error().fmt().starts_with("subnet store io: ")) << no_dir.error().fmt();
}

TEST_F(SubnetTest, CarriedMembersAndLenientReading) {
    // The first record carries a malformed seed, a null prev_seed_hex, an unknown string member
    // "user" and an unknown number member "x". The second repeats the name "a".
    put(R"({"subnets":[{"name":"a","seed_hex":"zz","epoch":3,"prev_seed_hex":null,"user":"u","created":"1","x":1},)"
        R"({"name":"a","seed_hex":"00","epoch":4,"prev_seed_hex":"p","created":"2","hide_new_endpoints":true}]})");
    SubnetStore store = load_subnets_from(file_);
    ASSERT_EQ(store.subnets.size(), 2u);
    EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
    EXPECT_FALSE(store.subnets[0].prev_seed_hex.has_value());
    EXPECT_EQ(seed_bytes(store.subnets[0]), std::nullopt) << "a malformed seed loads, but gives no bytes";
    EXPECT_EQ(find_subnet(store, "a")->epoch, 3u) << "the first record of a name is found";
    EXPECT_FALSE(add_subnet(store, "a", test_seed(), 1).has_value());
    EXPECT_EQ(find_subnet(store, "b"), nullptr);
    ASSERT_TRUE(save_subnets_to(store, file_).has_value());
    // After a round trip, "user" is written back in its place after epoch, "x" is gone, and the
    // null prev_seed_hex is omitted. Both same-named records survive.
    EXPECT_EQ(slurp(file_), R"({
  "subnets": [
    {
      "name": "a",
      "seed_hex": "zz",
      "epoch": 3,
      "user": "u",
      "created": "1",
      "hide_new_endpoints": false
    },
    {
      "name": "a",
      "seed_hex": "00",
      "epoch": 4,
      "prev_seed_hex": "p",
      "created": "2",
      "hide_new_endpoints": true
    }
  ]
})");
}

TEST_F(SubnetTest, UnreadableFilesLoadEmpty) {
    const std::string ok = R"("name":"a","seed_hex":"s","epoch":1,"created":"1")";
    // Each case breaks the file in one way. The cases are a missing created, name, seed_hex or
    // epoch; a negative or fractional epoch; a null hide_new_endpoints; a repeated key; a
    // non-string "user"; a non-object entry; a non-array "subnets"; a repeated top-level key;
    // bytes before the brace; and text after it.
    const std::string cases[] = {
        R"({"subnets":[{"name":"a","seed_hex":"s","epoch":1}]})",
        R"({"subnets":[{"seed_hex":"s","epoch":1,"created":"1"}]})",
        R"({"subnets":[{"name":"a","epoch":1,"created":"1"}]})",
        R"({"subnets":[{"name":"a","seed_hex":"s","created":"1"}]})",
        R"({"subnets":[{"name":"a","seed_hex":"s","epoch":-1,"created":"1"}]})",
        R"({"subnets":[{"name":"a","seed_hex":"s","epoch":1.0,"created":"1"}]})",
        "{\"subnets\":[{" + ok + ",\"hide_new_endpoints\":null}]}",
        "{\"subnets\":[{" + ok + ",\"epoch\":2}]}",
        "{\"subnets\":[{" + ok + ",\"user\":5}]}",
        "{\"subnets\":[{" + ok + "}, 5]}",
        R"({"subnets":{}})",
        R"({"subnets":[],"subnets":[]})",
        "\xef\xbb\xbf{\"subnets\":[]}",
        "{\"subnets\":[]} x",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        put(c);
        EXPECT_TRUE(load_subnets_from(file_).subnets.empty());
    }
    // The unchanged record loads, so each failure above comes from its own single change.
    put("{\"subnets\":[{" + ok + "}]}");
    EXPECT_EQ(load_subnets_from(file_).subnets.size(), 1u) << "the fixture itself is readable";
}

TEST_F(SubnetTest, UnreadableFileIsSetAsideNotLost) {
    // Lacks epoch and created, so the whole file is unreadable.
    const std::string precious = R"({"subnets":[{"name":"home","seed_hex":"000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7"}]})";
    put(precious);
    SubnetStore store = load_subnets_from(file_);
    ASSERT_TRUE(store.subnets.empty());
    ASSERT_TRUE(add_subnet(store, "work", test_seed(), 1).has_value());
    ASSERT_TRUE(save_subnets_to(store, file_).has_value());
    // Counts files that start with the aside prefix. Exactly one must exist and hold the original
    // bytes, while subnet.json now holds only "work".
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().starts_with("subnet.json.unreadable-")) {
            ++aside;
            EXPECT_EQ(slurp(e.path()), precious);
        }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_subnets_from(file_).subnets.size(), 1u);
}

TEST_F(SubnetTest, ParseSeedHex) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string mixed = "000D1a2734414E5b6875828f9ca9b6c3d0ddeaF7";
    // Every text that fails has the wrong length or non-hex bytes. The exceptions are the cases
    // starting with a plus sign: a '+' leading a byte's digit pair is accepted, so "+f" reads as
    // 0x0f. A '+' in second place, a doubled '+', '-' or a space is refused.
    const Case cases[] = {
        {mixed, true},
        {mixed.substr(1), false},
        {mixed + "0", false},
        {"g" + mixed.substr(1), false},
        {"0\xc3\xa9" + mixed.substr(3), false},      // a two-byte letter at byte 1
        {"\xe2\x82\xac" + mixed.substr(3), false},   // a three-byte character
        {"\xf0\x9f\x98\x80" + mixed.substr(4), false},
        {"+f" + mixed.substr(2), true},
        {"-f" + mixed.substr(2), false},
        {" f" + mixed.substr(2), false},
        {"f+" + mixed.substr(2), false},
        {"++" + mixed.substr(2), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_seed_hex(c.text).has_value(), c.ok);
    }
    EXPECT_EQ(*parse_seed_hex(mixed), test_seed());
    EXPECT_EQ((*parse_seed_hex("+f" + mixed.substr(2)))[0], 0x0f);
    // Encoding always writes lower case, whatever case was parsed.
    EXPECT_EQ(encode_seed_hex(test_seed()), "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
}

TEST_F(SubnetTest, NowStamp) {
    // A stamp is non-empty, all decimal digits, and has no leading zero.
    const std::string s = now_stamp();
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(s[0], '0');
}

// Records are moved over one another when some leave the list (the store keeps
// only attached subnets): whatever seed text an overwritten record held is
// wiped before its buffer goes, in every direction of the assignment.
TEST(SubnetRecordTest, AssigningOverARecordLeavesNoSeedInReleasedMemory) {
    static constexpr char SECRET[] = "5ea4c94033decce26abd35155e3923cf3f4b8b90";
    // Covers the 40 characters of SECRET without its terminator.
    const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(SECRET), 40);
    enum class Assign { Move, Copy };
    for (Assign how : {Assign::Move, Assign::Copy}) {
        SCOPED_TRACE(how == Assign::Move ? "move" : "copy");
        testing::FreedWatch watch(secret);
        {
            SubnetRecord held;
            held.name = "old";
            held.seed_hex = std::string(40, 'a');
            held.prev_seed_hex = std::string(SECRET);
            SubnetRecord other;
            other.name = "new";
            // other's seed differs from the secret in its first four characters, so a hit can only
            // come from held's old prev_seed_hex.
            other.seed_hex = std::string(SECRET).replace(0, 4, "0000");
            if (how == Assign::Move) {
                held = std::move(other);
            } else {
                held = other;
            }
            EXPECT_FALSE(held.prev_seed_hex.has_value());
            EXPECT_EQ(held.name, "new");
        }
        // Checked after the block, once both records and every buffer they released are gone.
        EXPECT_EQ(watch.hits(), 0);
    }
}

}  // namespace
}  // namespace kiv
