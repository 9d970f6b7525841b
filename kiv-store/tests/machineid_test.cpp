#include "store/machineid.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/io_error.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class MachineIdTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KIV_HOME", home_.c_str(), 1); }
    void TearDown() override { ::unsetenv("KIV_HOME"); }
    fs::path file() const { return home_ / "identity" / "machine-id"; }
    void put(const fs::path& p, const std::string& content) const {
        fs::create_directories(p.parent_path());
        testing::put_file(p, content);
    }
    testing::TempDir tmp_{"kiv-machineid"};
    fs::path home_ = tmp_.path();
};

bool is_id(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineIdTest, HashOfSource) {
    EXPECT_EQ(hash_machine_id("abc"), hash_machine_id("abc\n"));
    EXPECT_EQ(hash_machine_id("abc"), hash_machine_id(" \t abc \r\n"));
    EXPECT_NE(hash_machine_id("abc"), hash_machine_id("abd"));
    EXPECT_EQ(hash_machine_id("abc"), sha256_hex("kiv-machine-id:abc"));
    // FIPS 180-4 example: SHA-256 of "abc".
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_id(*machine_id()));
}

TEST_F(MachineIdTest, SystemSources) {
    const fs::path blank = home_ / "blank";
    const fs::path real = home_ / "real";
    const fs::path huge = home_ / "huge";
    put(blank, " \n\t");
    put(real, "  0123abcd\n");
    put(huge, std::string(300, 'x'));
    const fs::path first_blank[] = {home_ / "missing", blank, real};
    EXPECT_EQ(read_machine_guid_from(first_blank), "0123abcd");
    const fs::path none[] = {home_ / "missing", blank};
    EXPECT_EQ(read_machine_guid_from(none), std::nullopt);
    const fs::path only_huge[] = {huge};
    EXPECT_EQ(read_machine_guid_from(only_huge), std::string(256, 'x')) << "at most 256 bytes are read";
}

// Bytes of a system source that are not UTF-8 become U+FFFD one byte each,
// so a cut-short sequence counts as many characters as it has bytes.
TEST_F(MachineIdTest, ASystemSourceThatIsNotUtf8IsRepairedByteByByte) {
    const fs::path odd = home_ / "odd";
    put(odd, " a\xe2\x82" "b\xff\n");
    const fs::path sources[] = {odd};
    EXPECT_EQ(read_machine_guid_from(sources), "a\uFFFD\uFFFD" "b\uFFFD");
}

TEST_F(MachineIdTest, FallbackFileCreatedOnce) {
    auto first = fallback_machine_id();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_id(*first));
    EXPECT_EQ(slurp(file()), *first) << "64 characters, no line break";
    struct stat st {};
    ASSERT_EQ(::stat((home_ / "identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fallback_machine_id(), first);
}

TEST_F(MachineIdTest, FallbackFileKeptOrReplaced) {
    struct Case {
        std::string content;
        bool kept;
    };
    const Case cases[] = {
        {"  my-install \r\n", true},
        {"", false},
        {" \n\t ", false},
        {"\xff\xfe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        put(file(), c.content);
        auto got = fallback_machine_id();
        ASSERT_TRUE(got.has_value());
        if (c.kept) {
            EXPECT_EQ(*got, "my-install");
            EXPECT_EQ(slurp(file()), c.content) << "a usable file is not rewritten";
        } else {
            EXPECT_TRUE(is_id(*got));
            EXPECT_EQ(slurp(file()), *got);
        }
    }
}

// A fallback file that is there but cannot be read now gives no id this
// time and is left alone: a fresh value would rename this machine for good.
// Each such call says so in one line that names the file, its path shown as
// a peer's text (a line feed in it cannot start a line of its own).
TEST_F(MachineIdTest, AFallbackThatCannotBeReadNowIsKeptAndNamed) {
    const fs::path odd_home = home_ / "odd\nhome";
    ::setenv("KIV_HOME", odd_home.c_str(), 1);
    const fs::path path = odd_home / "identity" / "machine-id";
    fs::create_directories(path.parent_path());
    put(home_ / "real-id", "my-install");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<bool()> still_there;
        std::string cause;
    };
    const Case cases[] = {
        {"a link, never followed", [&] { fs::create_symlink(home_ / "real-id", path); },
         [&] { return fs::is_symlink(path); }, IoError::from_errno(ELOOP).text},
        {"a folder", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(path); },
         "not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [&] { return fs::is_fifo(path); },
         "not a regular file"},
    };
    const std::string shown = "cannot read " + home_.string() + "/odd\\nhome/identity/machine-id: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        for (int call = 0; call < 2; ++call) {
            testing::StderrCapture err;
            EXPECT_EQ(fallback_machine_id(), std::nullopt);
            EXPECT_EQ(err.text(), "MACHINE_ID_UNREADABLE: " + shown + c.cause +
                                      "; left as it is, so this machine goes without a machine id\n")
                << "one line at each call";
        }
        EXPECT_TRUE(c.still_there());
        fs::remove(path);
    }
    EXPECT_EQ(slurp(home_ / "real-id"), "my-install");
}

TEST_F(MachineIdTest, UnwritableFallbackGivesNone) {
    // A data folder that is a plain file: no folder can be made below it,
    // even for a privileged user.
    put(home_ / "plain", "x");
    ::setenv("KIV_HOME", (home_ / "plain").c_str(), 1);
    EXPECT_EQ(fallback_machine_id(), std::nullopt);
    EXPECT_EQ(fallback_machine_id(), std::nullopt) << "nothing cached between calls";
}

}  // namespace
}  // namespace kiv
