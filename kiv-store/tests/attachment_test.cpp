/*
 * Checks how the detach list is read from an attachment JSON file, where its default path lies
 * under KIV_HOME, and how retain_attached drops subnets whose names are in that list. Each case
 * rewrites the same file and reloads it, so no case sees another's contents.
 */
#include "store/attachment.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Builds a store with subnets a, b and c sharing one default seed; the retain checks compare names
// in this order.
SubnetStore three_subnets() {
    SubnetStore store;
    const SubnetSeed seed{};
    add_subnet(store, "a", seed, 1);
    add_subnet(store, "b", seed, 1);
    add_subnet(store, "c", seed, 1);
    return store;
}

std::vector<std::string> names(const SubnetStore& s) {
    std::vector<std::string> out;
    for (const auto& r : s.subnets) out.push_back(r.name);
    return out;
}

TEST(Attachment, ReadingRules) {
    const testing::TempDir tmp("kiv-attach");
    const fs::path dir = tmp.path();
    const fs::path file = dir / "attachment.json";
    struct Case {
        std::string text;
        std::vector<std::string> detached;
    };
    // Only an object whose detached member is one array of strings, or a one-element positional
    // array, yields names; the first case's expected a, b shows the list comes back sorted without
    // duplicates, and every other shape gives an empty list.
    const Case cases[] = {
        {R"({"detached":["b","a","b"],"other":1})", {"a", "b"}},
        {R"({})", {}},
        {R"([["c"]])", {"c"}},  // the positional form
        {R"(["c"])", {}},
        {R"({"detached":"a"})", {}},
        {R"({"detached":["a",1]})", {}},
        {R"({"detached":null})", {}},
        {R"({"detached":["a"],"detached":["b"]})", {}},
        {R"({"detached":["a"]} [])", {}},
        {"\xef\xbb\xbf{\"detached\":[\"a\"]}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Binary mode writes each case byte for byte, so the prefixed case reaches the reader
        // unchanged.
        std::ofstream(file, std::ios::binary) << c.text;
        const AttachmentStore store = load_attachment_from(file);
        EXPECT_EQ(std::vector<std::string>(store.detached.begin(), store.detached.end()), c.detached);
    }
    EXPECT_TRUE(load_attachment_from(dir / "missing").detached.empty());

    ::setenv("KIV_HOME", dir.c_str(), 1);
    // The path is KIV_HOME/identity/attachment.json and is computed before that folder exists.
    EXPECT_EQ(attachment_path(), dir / "identity" / "attachment.json");
    fs::create_directory(dir / "identity");
    std::ofstream(dir / "identity" / "attachment.json") << R"({"detached":["x"]})";
    EXPECT_TRUE(is_detached(load_attachment(), "x"));
    ::unsetenv("KIV_HOME");
    fs::remove_all(dir);
}

TEST(Attachment, RetainAttached) {
    AttachmentStore none;
    SubnetStore s = three_subnets();
    retain_attached(none, s);
    EXPECT_EQ(names(s), (std::vector<std::string>{"a", "b", "c"}));

    AttachmentStore some;
    some.detached = {"b", "zzz"};
    // The unknown name zzz is ignored, and matching is case sensitive, as the B check shows.
    retain_attached(some, s);
    EXPECT_EQ(names(s), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(is_detached(some, "b"));
    EXPECT_FALSE(is_detached(some, "B"));
}

}  // namespace
}  // namespace kiv
