#include "store/storefile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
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
#include "base/testing/lock_holder.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "store/info.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/subnet.h"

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

using Updated = std::expected<void, std::string>;  // the error's display text

// StoreUpdates: one store file's locked update adding an item (waiting at
// most so long for the lock), a plain save of a store holding just one item
// (what another writer leaves), and the items the file holds.
struct StoreUpdates {
    const char* file;
    const char* prefix;  // what the store's error texts begin with
    std::function<Updated(const fs::path&, const std::string&, std::chrono::milliseconds)> update;
    std::function<Updated(const fs::path&, const std::string&)> save_only;
    std::function<std::set<std::string>(const fs::path&)> items;

    Updated add(const fs::path& p, const std::string& item, std::chrono::milliseconds wait = STORE_LOCK_WAIT) const {
        return update(p, item, wait);
    }
};

// The error's text, or "updated".
std::string text_of(const Updated& updated) { return updated ? "updated" : updated.error(); }

template <class T, class E>
Updated as_updated(const std::expected<T, E>& r) {
    if (r) return {};
    return std::unexpected(r.error().fmt());
}

const std::vector<StoreUpdates>& every_store() {
    static const std::vector<StoreUpdates> stores = [] {
        const SubnetSeed seed{};
        const auto member = [](const std::string& key) {
            return RosterEntry{key, "home", "", "", std::nullopt, "1", 0};
        };
        return std::vector<StoreUpdates>{
            {"roster.json", "roster store io: ",
             [=](const fs::path& p, const std::string& key, std::chrono::milliseconds wait) {
                 return as_updated(update_roster(p, [&](RosterStore& r) { (void)upsert_member(r, member(key)); }, wait));
             },
             [=](const fs::path& p, const std::string& key) {
                 return as_updated(save_roster_to(RosterStore{{member(key)}, {}}, p));
             },
             [](const fs::path& p) {
                 std::set<std::string> keys;
                 for (const RosterEntry& e : load_roster_from(p).members) keys.insert(e.pubkey_hex);
                 return keys;
             }},
            {"subnet.json", "subnet store io: ",
             [=](const fs::path& p, const std::string& name, std::chrono::milliseconds wait) {
                 return as_updated(update_subnets(p, [&](SubnetStore& s) { (void)add_subnet(s, name, seed, 1); }, wait));
             },
             [=](const fs::path& p, const std::string& name) {
                 SubnetStore one;
                 (void)add_subnet(one, name, seed, 1);
                 return as_updated(save_subnets_to(one, p));
             },
             [](const fs::path& p) {
                 std::set<std::string> names;
                 for (const SubnetRecord& r : load_subnets_from(p).subnets) names.insert(r.name);
                 return names;
             }},
            {"peer-addrs.json", "",
             [](const fs::path& p, const std::string& key, std::chrono::milliseconds wait) {
                 return as_updated(remember_peer_addr(p, key, json::Value(key), wait));
             },
             [](const fs::path& p, const std::string& key) {
                 PeerAddrStore one;
                 (void)set_peer_addr(one, key, json::Value(key));
                 return as_updated(save_peer_addrs_to(one, p));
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
        std::thread updater([&] { added = store.add(path, "late").has_value(); });
        EXPECT_TRUE(store.save_only(path, "early").has_value());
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
            // A writer that keeps retaking the lock may hold the others off
            // for a while; what counts here is that nothing is lost.
            const auto writer = [&](int w) {
                int failed = 0;
                for (int i = 0; i < EACH; ++i) failed += store.add(path, item(w, i), testing::WAIT_LIMIT) ? 0 : 1;
                return failed;
            };
            int failed = 0;
            if (processes) {
                std::vector<pid_t> children;
                for (int w = 0; w < WRITERS; ++w) children.push_back(testing::fork_child([&, w] { return writer(w); }));
                for (pid_t pid : children) {
                    const int status = testing::wait_child(pid);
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

// A lock file that cannot be opened fails the update with its path and the
// cause, and the store stays as it was; a link there is never followed.
TEST(StoreFile, ALockFileThatCannotBeOpenedIsNamed) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& lock, const fs::path& dir)> make;
        const char* cause;
        bool unprivileged;  // run by an account that may not write the lock file
    };
    const Case cases[] = {
        {"a link", [](const fs::path& lock, const fs::path& dir) { fs::create_symlink(dir / "elsewhere", lock); },
         "Too many levels of symbolic links (os error 40)", false},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
         "Is a directory (os error 21)", false},
        {"another account's file", [](const fs::path& lock, const fs::path&) { testing::put_file(lock, ""); },
         "Permission denied (os error 13)", true},
    };
    for (const Case& c : cases) {
        for (const StoreUpdates& store : every_store()) {
            SCOPED_TRACE(std::string(c.what) + " at " + store.file + ".lock");
            const testing::TempDir tmp("kiv-storefile");
            const fs::path path = tmp.path() / store.file;
            const fs::path lock = path.string() + ".lock";
            ASSERT_TRUE(store.save_only(path, "kept").has_value());
            const std::string before = testing::slurp(path);
            c.make(lock, tmp.path());
            std::string error;
            if (c.unprivileged) {
                // The lock file is this account's, mode 0644; the update runs
                // as an account that may read the folder but not write it.
                ::chmod(lock.c_str(), 0644);
                ::chmod(tmp.path().c_str(), 0755);
                testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
                    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
                    if (::getuid() != 0) ::chmod(lock.c_str(), 0444);
                    std::printf("%s", text_of(store.add(path, "new")).c_str());
                    std::fflush(stdout);
                });
                ASSERT_EQ(child.exit_code(), 0);
                error = child.out;
            } else {
                error = text_of(store.add(path, "new"));
            }
            EXPECT_NE(error.find(lock.string() + ": " + c.cause), std::string::npos) << error;
            EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere")) << "nothing is created where a link points";
            EXPECT_EQ(testing::slurp(path), before);
        }
    }
}

// Everything beside a store file, but for the file itself and its lock.
std::set<std::string> others_beside(const fs::path& path) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name != path.filename().string() && name != path.filename().string() + ".lock") names.insert(name);
    }
    return names;
}

// An update that cannot read the file there (as opposed to reading content
// it refuses) fails with the file's path and the cause and leaves the file
// exactly as it was: nothing set aside, nothing written over it. With no
// descriptor left beyond the lock's, the read fails with EMFILE.
TEST(StoreFile, AnUpdateThatCannotReadTheFileLeavesIt) {
    struct Case {
        const char* what;
        const char* cause;
        bool no_descriptors;   // run the update with one descriptor free
        bool link;             // the store file is a link to the real one
        bool folder;           // a folder stands at the store file's path
    };
    const Case cases[] = {
        {"no descriptor free", "Too many open files (os error 24)", true, false, false},
        {"a link at the path", "Too many levels of symbolic links (os error 40)", false, true, false},
        {"a folder at the path", "not a regular file", false, false, true},
    };
    for (const Case& c : cases) {
        for (const StoreUpdates& store : every_store()) {
            SCOPED_TRACE(std::string(c.what) + ": " + store.file);
            const testing::TempDir tmp("kiv-storefile");
            const fs::path real = tmp.path() / "real" / store.file;
            const fs::path path = tmp.path() / store.file;
            for (const char* item : {"one", "two", "three"}) ASSERT_TRUE(store.add(real, item).has_value());
            fs::remove(real.string() + ".lock");
            if (c.link) {
                fs::create_symlink(real, path);
            } else if (c.folder) {
                fs::create_directory(path);
            } else {
                fs::rename(real, path);
            }
            const fs::path held = c.link ? real : path;
            const std::string before = c.folder ? "" : testing::slurp(held);
            const std::set<std::string> beside = others_beside(path);

            std::string error;
            if (c.no_descriptors) {
                testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
                    // The lowest free descriptor is the only one below the
                    // limit: the lock takes it, and the read finds none.
                    const int free_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    ::close(free_fd);
                    const rlimit one{static_cast<rlim_t>(free_fd + 1), static_cast<rlim_t>(free_fd + 1)};
                    if (free_fd < 0 || ::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(3);
                    const std::string got = text_of(store.add(path, "new"));
                    ::write(STDOUT_FILENO, got.data(), got.size());
                });
                ASSERT_EQ(child.exit_code(), 0);
                error = child.out;
            } else {
                error = text_of(store.add(path, "new"));
            }
            EXPECT_NE(error.find("cannot read " + path.string() + ": " + c.cause), std::string::npos) << error;
            EXPECT_EQ(others_beside(path), beside) << "nothing set aside, no temporary file left";
            if (c.folder) {
                EXPECT_TRUE(fs::is_directory(path));
            } else {
                EXPECT_EQ(testing::slurp(held), before);
                EXPECT_EQ(store.items(held), (std::set<std::string>{"one", "two", "three"}));
                EXPECT_EQ(fs::is_symlink(path), c.link);
            }
        }
    }
}

// Another process holding a store file's lock: the update gives up after its
// wait with a text naming the file, changes nothing, and the next update once
// the lock is free goes through. The temporary file's lock is bounded too.
// The update's text, or none when it is still waiting once the test's own
// guard has passed; the lock is let go then, so the update ends.
std::optional<std::string> update_while_held(const StoreUpdates& store, const fs::path& path,
                                             const fs::path& held, std::chrono::milliseconds wait) {
    std::optional<testing::LockHolder> other(std::in_place, held);
    std::atomic<bool> done{false};
    std::string text;
    std::thread updater([&] {
        text = text_of(store.add(path, "new", wait));
        done = true;
    });
    const bool ended = testing::wait_until([&] { return done.load(); });
    other.reset();
    updater.join();
    if (!ended) return std::nullopt;
    return text;
}

// Another process holding a store file's lock: the update gives up after its
// wait with a text naming the file, changes nothing, and the next update once
// the lock is free goes through. The temporary file's lock is bounded too.
TEST(StoreFile, AnUpdateGivesUpOnALockHeldByAnotherProcess) {
    using namespace std::chrono_literals;
    for (const StoreUpdates& store : every_store()) {
        SCOPED_TRACE(store.file);
        const testing::TempDir tmp("kiv-storefile");
        const fs::path path = tmp.path() / "identity" / store.file;
        ASSERT_TRUE(store.add(path, "kept").has_value());
        const std::string before = testing::slurp(path);
        EXPECT_EQ(update_while_held(store, path, path.string() + ".lock", 100ms).value_or("still waiting"),
                  store.prefix + path.string() + " is locked by another process");
        EXPECT_EQ(testing::slurp(path), before);
        ASSERT_TRUE(store.add(path, "new", 100ms).has_value());
        EXPECT_EQ(store.items(path), (std::set<std::string>{"kept", "new"}));
    }
    const testing::TempDir tmp("kiv-storefile");
    const fs::path path = tmp.path() / "roster.json";
    const StoreUpdates& roster = every_store()[0];
    ASSERT_TRUE(roster.add(path, "kept").has_value());
    EXPECT_EQ(update_while_held(roster, path, path.string() + ".tmp", STORE_LOCK_WAIT).value_or("still waiting"),
              "roster store io: " + path.string() + " is locked by another process");
    EXPECT_EQ(roster.items(path), std::set<std::string>{"kept"});
}

// A save that fails names the file after the store's own prefix, as a read
// that fails does, whichever step failed; what the file held stays, and
// nothing is left beside it. Failures that befall root too: the file-size
// limit (in a child, where it stays; SIGXFSZ is left to its default action),
// a folder on the way that is a file, a folder name longer than the system
// takes.
TEST(StoreFile, AFailedSaveNamesTheFile) {
    struct Case {
        const char* what;
        fs::path (*place)(const fs::path& dir, const char* file);  // where the file is saved
        bool size_limit;  // saved under a limit that only the file as it was fits
        std::string (*cause)(const fs::path& dir);
    };
    const Case cases[] = {
        {"past the file-size limit", [](const fs::path& dir, const char* file) { return dir / file; }, true,
         [](const fs::path&) -> std::string { return "File too large (os error 27)"; }},
        {"a folder on the way is a file",
         [](const fs::path& dir, const char* file) {
             testing::put_file(dir / "blocked", "");
             return dir / "blocked" / "identity" / file;
         },
         false, [](const fs::path& dir) { return (dir / "blocked").string() + " exists and is not a folder"; }},
        {"a folder name too long",
         [](const fs::path& dir, const char* file) { return dir / std::string(300, 'n') / file; }, false,
         [](const fs::path&) -> std::string { return "File name too long (os error 36)"; }},
    };
    const std::string item = "an item longer than the one kept";
    for (const Case& c : cases) {
        for (const StoreUpdates& store : every_store()) {
            for (const bool update : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + ": " + (update ? "update of " : "save of ") + store.file);
                const testing::TempDir tmp("kiv-storefile");
                const fs::path path = c.place(tmp.path(), store.file);
                std::string before;
                if (c.size_limit) {
                    ASSERT_TRUE(store.save_only(path, "kept").has_value());
                    before = testing::slurp(path);
                }
                const auto save = [&] { return text_of(update ? store.add(path, item) : store.save_only(path, item)); };
                std::string error;
                if (c.size_limit) {
                    testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
                        ::signal(SIGXFSZ, SIG_DFL);
                        const rlimit limit{static_cast<rlim_t>(before.size()), RLIM_INFINITY};
                        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
                        std::printf("%s", save().c_str());
                        std::fflush(stdout);
                    });
                    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status);
                    ASSERT_EQ(child.exit_code(), 0);
                    error = child.out;
                } else {
                    error = save();
                }
                EXPECT_EQ(error, std::string(store.prefix) + "cannot save " + path.string() + ": " + c.cause(tmp.path()));
                EXPECT_EQ(testing::slurp(path), before);
                std::error_code ec;
                if (fs::is_directory(path.parent_path(), ec)) {
                    EXPECT_EQ(others_beside(path), std::set<std::string>{}) << "nothing set aside or left over";
                }
            }
        }
    }
}

}  // namespace
}  // namespace kiv
