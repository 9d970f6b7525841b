#include "storefile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/freed_watch.h"
#include "base/testing/temp_dir.h"
#include "info.h"
#include "peeraddrs.h"
#include "roster.h"
#include "subnet.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(StoreFile, SetAside) {
    const testing::TempDir tmp("kiv-storefile");
    const fs::path dir = tmp.path();
    const fs::path deep = dir / "a" / "b";
    ASSERT_TRUE(create_private_dirs(deep).has_value());

    const fs::path f = deep / "roster.json";
    std::ofstream(f) << "one";
    auto first = set_aside(f);
    ASSERT_TRUE(first.has_value());
    std::ofstream(f) << "two";
    auto second = set_aside(f);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second) << "a second set-aside in the same second keeps the first";
    EXPECT_TRUE(first->filename().string().starts_with("roster.json.unreadable-"));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(read_file(*first).value(), "one");
    EXPECT_EQ(read_file(*second).value(), "two");
    EXPECT_EQ(read_file(f).error().kind, IoKind::NotFound);
    fs::remove_all(dir);
}

// A store file may hold seeds: reading one that takes several reads must not
// leave a copy of its start in a buffer released while the text grew.
TEST(StoreFile, ReadingALargeFileLeavesNoCopyInReleasedMemory) {
    static constexpr char SEED_HEX[] = "5eed019a7c33d248ee106bf42781c90da53e72b6";
    const std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(SEED_HEX), 40);
    const testing::TempDir tmp("kiv-storefile");
    const fs::path f = tmp.path() / "subnet.json";
    testing::put_file(f, std::string(SEED_HEX) + std::string(40000, ' '));
    {
        testing::FreedWatch watch(secret);
        auto text = read_file(f);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->size(), 40040u);
        EXPECT_TRUE(text->starts_with(SEED_HEX));
        wipe_string(*text);
        EXPECT_EQ(watch.hits(), 0);
    }
}

// Store files are read only when they are regular files: a FIFO would hold
// the reading thread for ever, and a symbolic link could point anywhere.
// The reads run in a child that a watchdog ends should one of them block.
TEST(StoreFile, OnlyRegularFilesAreRead) {
    const testing::TempDir tmp("kiv-storefile");
    const fs::path dir = tmp.path();
    const std::string roster_text = R"({"members":[],"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"1"}]})";
    testing::put_file(dir / "real.json", roster_text);
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink(dir / "real.json", dir / "link.json");
    fs::create_directory(dir / "folder.json");
    fs::create_directory(dir / "perch");
    ASSERT_EQ(::mkfifo((dir / "perch" / "info.json").c_str(), 0600), 0);

    testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
        ::alarm(60);
        for (const char* name : {"real.json", "fifo.json", "link.json", "folder.json"}) {
            auto text = read_file(dir / name);
            std::printf("%s read=%s roster=%zu\n", name, text ? "ok" : "refused",
                        load_roster_from(dir / name).tombstones.size());
        }
        auto updated = set_viewer_count(dir / "perch", 1);
        std::printf("info %s\n", updated ? "updated" : updated.error().text.c_str());
        std::fflush(stdout);
    });
    EXPECT_EQ(child.exit_code(), 0) << "a read blocked";
    EXPECT_EQ(child.out,
              "real.json read=ok roster=1\n"
              "fifo.json read=refused roster=0\n"
              "link.json read=refused roster=0\n"
              "folder.json read=refused roster=0\n"
              "info info.json absent or unreadable\n");
}

// StoreUpdates: one store file's locked update adding an item, a plain save
// of a store holding just one item (what another writer leaves), and the
// items the file holds.
struct StoreUpdates {
    const char* file;
    std::function<bool(const fs::path&, const std::string&)> add;
    std::function<bool(const fs::path&, const std::string&)> save_only;
    std::function<std::set<std::string>(const fs::path&)> items;
};

const std::vector<StoreUpdates>& every_store() {
    static const std::vector<StoreUpdates> stores = [] {
        const SubnetSeed seed{};
        const auto member = [](const std::string& key) {
            return RosterEntry{key, "home", "", "", std::nullopt, "1", 0};
        };
        return std::vector<StoreUpdates>{
            {"roster.json",
             [=](const fs::path& p, const std::string& key) {
                 return update_roster(p, [&](RosterStore& r) { (void)upsert_member(r, member(key)); }).has_value();
             },
             [=](const fs::path& p, const std::string& key) {
                 return save_roster_to(RosterStore{{member(key)}, {}}, p).has_value();
             },
             [](const fs::path& p) {
                 std::set<std::string> keys;
                 for (const RosterEntry& e : load_roster_from(p).members) keys.insert(e.pubkey_hex);
                 return keys;
             }},
            {"subnet.json",
             [=](const fs::path& p, const std::string& name) {
                 return update_subnets(p, [&](SubnetStore& s) { (void)add_subnet(s, name, seed, 1); }).has_value();
             },
             [=](const fs::path& p, const std::string& name) {
                 SubnetStore one;
                 (void)add_subnet(one, name, seed, 1);
                 return save_subnets_to(one, p).has_value();
             },
             [](const fs::path& p) {
                 std::set<std::string> names;
                 for (const SubnetRecord& r : load_subnets_from(p).subnets) names.insert(r.name);
                 return names;
             }},
            {"peer-addrs.json",
             [](const fs::path& p, const std::string& key) {
                 return remember_peer_addr(p, key, json::Value(key)).has_value();
             },
             [](const fs::path& p, const std::string& key) {
                 PeerAddrStore one;
                 (void)set_peer_addr(one, key, json::Value(key));
                 return save_peer_addrs_to(one, p).has_value();
             },
             [](const fs::path& p) {
                 std::set<std::string> keys;
                 for (const auto& [key, value] : load_peer_addrs_from(p).addrs) keys.insert(key);
                 return keys;
             }},
        };
    }();
    return stores;
}

// Another writer's save made while it held the lock: an update that waited
// for the lock loads it and keeps it.
TEST(StoreFile, AnUpdateWaitsForTheLockAndChangesWhatIsThereThen) {
    for (const StoreUpdates& store : every_store()) {
        SCOPED_TRACE(store.file);
        const testing::TempDir tmp("kiv-storefile");
        const fs::path path = tmp.path() / "identity" / store.file;
        std::optional<LockedFile> held;
        {
            auto lock = lock_store_file(path);
            ASSERT_TRUE(lock.has_value()) << lock.error().text;
            held.emplace(std::move(*lock));
        }
        bool added = false;
        std::thread updater([&] { added = store.add(path, "late"); });
        EXPECT_TRUE(store.save_only(path, "early"));
        held.reset();
        updater.join();
        EXPECT_TRUE(added);
        EXPECT_EQ(store.items(path), (std::set<std::string>{"early", "late"}));
        struct stat st{};
        ASSERT_EQ(::stat((path.string() + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Updates at the same time, from threads of one process and from processes,
// each add their own items: none may be lost.
TEST(StoreFile, UpdatesFromThreadsAndProcessesAllStay) {
    constexpr int WRITERS = 4;
    constexpr int EACH = 15;
    const auto item = [](int w, int i) { return std::string(1, static_cast<char>('a' + w)) + std::to_string(i); };
    std::set<std::string> all;
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < EACH; ++i) all.insert(item(w, i));
    for (const StoreUpdates& store : every_store()) {
        for (const bool processes : {false, true}) {
            SCOPED_TRACE(std::string(store.file) + (processes ? " from processes" : " from threads"));
            const testing::TempDir tmp("kiv-storefile");
            const fs::path path = tmp.path() / store.file;
            const auto writer = [&](int w) {
                int failed = 0;
                for (int i = 0; i < EACH; ++i) failed += store.add(path, item(w, i)) ? 0 : 1;
                return failed;
            };
            int failed = 0;
            if (processes) {
                std::vector<pid_t> children;
                for (int w = 0; w < WRITERS; ++w) children.push_back(testing::fork_child([&, w] { return writer(w); }));
                for (pid_t pid : children) {
                    int status = 0;
                    ::waitpid(pid, &status, 0);
                    failed += WIFEXITED(status) ? WEXITSTATUS(status) : EACH;
                }
            } else {
                std::vector<int> each(WRITERS, 0);
                std::vector<std::thread> threads;
                for (int w = 0; w < WRITERS; ++w) threads.emplace_back([&, w] { each[w] = writer(w); });
                for (auto& t : threads) t.join();
                for (int f : each) failed += f;
            }
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(store.items(path), all);
        }
    }
}

TEST(StoreFile, TheLockFileIsNeverALink) {
    for (const StoreUpdates& store : every_store()) {
        SCOPED_TRACE(store.file);
        const testing::TempDir tmp("kiv-storefile");
        const fs::path path = tmp.path() / store.file;
        ASSERT_TRUE(store.save_only(path, "kept"));
        const std::string before = testing::slurp(path);
        fs::create_symlink(tmp.path() / "elsewhere", path.string() + ".lock");
        EXPECT_FALSE(store.add(path, "new"));
        EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere")) << "nothing is created where the link points";
        EXPECT_EQ(testing::slurp(path), before);
    }
}

}  // namespace
}  // namespace kiv
