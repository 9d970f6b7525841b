#include "base/account.h"

#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The kernel's own record of the host name is an independent source.
TEST(Account, HostNameIsTheKernels) {
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(in, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(host_name(), expected);
}

// The account database as a text file is an independent source of the home.
TEST(Account, HomeIsTheAccountEntrys) {
    std::ifstream in("/etc/passwd");
    const std::string uid = std::to_string(::getuid());
    std::string line, expected;
    while (std::getline(in, line)) {
        // name:password:uid:gid:comment:home:shell
        std::size_t at = 0;
        std::string fields[7];
        for (int i = 0; i < 7; ++i) {
            const std::size_t end = i < 6 ? line.find(':', at) : line.size();
            if (end == std::string::npos) break;
            fields[i] = line.substr(at, end - at);
            at = end + 1;
        }
        if (fields[2] == uid) {
            expected = fields[5];
            break;
        }
    }
    if (expected.empty()) GTEST_SKIP() << "this user has no entry in /etc/passwd";
    EXPECT_EQ(account_home_dir(), expected);
}

}  // namespace
}  // namespace kiv
