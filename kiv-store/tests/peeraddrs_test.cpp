/*
 * Checks the peer address book kept in peer-addrs.json under KIV_HOME/identity. remember_peer_addr
 * stores one JSON value per name and saves only when that value changed, and the file is written
 * indented with names sorted. Loading keeps some malformed shapes and rejects others whole. A file
 * that cannot be read is moved aside before a new one is saved.
 */
#include "store/peeraddrs.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class PeerAddrsTest : public ::testing::Test {
protected:
    // Creates the identity folder first, since the file lives one level below the temporary
    // folder.
    void put(const std::string& content) const {
        fs::create_directories(file_.parent_path());
        testing::put_file(file_, content);
    }
    testing::TempDir tmp_{"kiv-peeraddrs"};
    fs::path dir_ = tmp_.path();
    fs::path file_ = dir_ / "identity" / "peer-addrs.json";
};

// Parses literal JSON text into the value handed to the store.
json::Value addr(const char* text) {
    return json::Value::parse(text);
}

TEST_F(PeerAddrsTest, PathFollowsDataFolder) {
    ::setenv("KIV_HOME", "/d", 1);
    // The path is built from KIV_HOME alone, without the folder existing.
    EXPECT_EQ(peer_addrs_path().string(), "/d/identity/peer-addrs.json");
    ::unsetenv("KIV_HOME");
}

TEST_F(PeerAddrsTest, RememberCreatesFileWithSortedKeys) {
    ASSERT_TRUE(remember_peer_addr(file_, "zeta", addr(R"({"node":"z","direct":[]})")).has_value());
    ASSERT_TRUE(remember_peer_addr(file_, "Alpha", addr("null")).has_value());
    ASSERT_TRUE(remember_peer_addr(file_, "\xc3\xa9t\xc3\xa9", addr("7")).has_value());
    ASSERT_TRUE(remember_peer_addr(file_, "beta", addr(R"(["a",1])")).has_value());
    // Names sort by bytes, so Alpha with its capital comes first and the multibyte name comes
    // last; member order inside a value is kept, indentation is two spaces, and there is no
    // trailing newline.
    EXPECT_EQ(slurp(file_), R"({
  "addrs": {
    "Alpha": null,
    "beta": [
      "a",
      1
    ],
    "zeta": {
      "node": "z",
      "direct": []
    },
    "été": 7
  }
})");
    struct stat st {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
    // The identity folder is created with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PeerAddrsTest, UnchangedValueWritesNothing) {
    ASSERT_TRUE(remember_peer_addr(file_, "p", addr(R"({"node":"n","direct":["1.2.3.4:5"],"port":5})")).has_value());
    const std::string before = slurp(file_);
    // Any save replaces the file by a new one (a new inode), so an unchanged
    // inode and time stamp show that nothing was written.
    struct stat st1 {};
    ASSERT_EQ(::stat(file_.c_str(), &st1), 0);
    // The same members in another order count as an equal value, so no save happens.
    ASSERT_TRUE(remember_peer_addr(file_, "p", addr(R"({"port":5,"direct":["1.2.3.4:5"],"node":"n"})")).has_value());
    struct stat st2 {};
    ASSERT_EQ(::stat(file_.c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "members in another order are the same value";
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
    EXPECT_EQ(slurp(file_), before);

    PeerAddrStore store = load_peer_addrs_from(file_);
    // set_peer_addr returns whether the stored value changed, without saving.
    EXPECT_FALSE(set_peer_addr(store, "p", addr(R"({"node":"n","direct":["1.2.3.4:5"],"port":5})")));
    EXPECT_TRUE(set_peer_addr(store, "p", addr(R"({"node":"n","direct":["1.2.3.4:5"],"port":5.0})")))
        << "an integer and a float are different values";
    EXPECT_TRUE(set_peer_addr(store, "p", addr(R"({"node":"n","direct":["1.2.3.4:6"]})")));
    EXPECT_TRUE(set_peer_addr(store, "q", addr("1")));
    EXPECT_FALSE(set_peer_addr(store, "q", json::Value(1))) << "integers compare by value";
    EXPECT_TRUE(set_peer_addr(store, "q", json::Value(-1)));
}

TEST_F(PeerAddrsTest, ReadingRules) {
    struct Case {
        std::string text;
        std::size_t keys;  // entries after loading
    };
    // Duplicate members inside a value, or a duplicate name in addrs, collapse to one entry; a
    // one-element positional array holds the map; addrs of the wrong type gives no entries; a
    // duplicate top-level addrs, trailing text, a byte prefix and bytes outside UTF-8 reject the
    // whole file.
    const Case cases[] = {
        {R"({"other":1})", 0},
        {R"({"addrs":{"a":{"x":1,"x":2},"b":null},"other":[]})", 2},
        {R"({"addrs":{"a":1,"a":2}})", 1},
        {R"([{"a":1}])", 1},
        {R"({"addrs":[]})", 0},
        {R"({"addrs":null})", 0},
        {R"({"addrs":{},"addrs":{"a":1}})", 0},
        {R"({"addrs":{"a":1}} x)", 0},
        {"\xef\xbb\xbf{\"addrs\":{\"a\":1}}", 0},
        {"{\"addrs\":{\"a\":\"\xff\"}}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        put(c.text);
        EXPECT_EQ(load_peer_addrs_from(file_).addrs.size(), c.keys);
    }
    put(R"({"addrs":{"a":{"x":1,"x":2}}})");
    // Of two duplicate members inside a value, the later one is kept.
    EXPECT_EQ(load_peer_addrs_from(file_).addrs.at("a").dump(), R"({"x":2})");
}

TEST_F(PeerAddrsTest, UnreadableFileIsSetAside) {
    // An addrs array makes the file unreadable, yet remember must still succeed.
    put(R"({"addrs":[1,2,3]})");
    ASSERT_TRUE(remember_peer_addr(file_, "k", addr("1")).has_value());
    int aside = 0;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) {
        // The old bytes are kept in exactly one sibling whose name starts with
        // peer-addrs.json.unreadable-.
        if (e.path().filename().string().starts_with("peer-addrs.json.unreadable-")) {
            ++aside;
            EXPECT_EQ(slurp(e.path()), R"({"addrs":[1,2,3]})");
        }
    }
    EXPECT_EQ(aside, 1);
    // The new file holds only k; nothing from the unreadable file is merged into it.
    EXPECT_EQ(load_peer_addrs_from(file_).addrs.size(), 1u);
}

TEST_F(PeerAddrsTest, SaveErrors) {
    PeerAddrStore store;
    // A string that is not UTF-8 makes the JSON writer fail, so the save reports Other and writes
    // no file.
    store.addrs.emplace("k", json::Value("\xff"));
    auto bad = save_peer_addrs_to(store, file_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoKind::Other) << "the JSON writer's failure";
    EXPECT_FALSE(fs::exists(file_));

    std::ofstream(dir_ / "plain") << "x";
    // A plain file where the folder should be makes the save fail.
    auto no_dir = save_peer_addrs_to(PeerAddrStore{}, dir_ / "plain" / "peer-addrs.json");
    EXPECT_FALSE(no_dir.has_value());
}

}  // namespace
}  // namespace kiv
