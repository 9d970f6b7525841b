// A small child program for the terminal tests; its first argument picks
// what it does on its pseudo-terminal.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) std::_Exit(3);
        done += static_cast<size_t>(n);
    }
}

std::string size_text() {
    struct winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    return "size " + std::to_string(ws.ws_row) + " " + std::to_string(ws.ws_col) + "\n";
}

// Raw mode, one cursor-position query, the answer printed in hex.
int dsr() {
    struct termios t{};
    if (::tcgetattr(0, &t) < 0) return 2;
    ::cfmakeraw(&t);
    if (::tcsetattr(0, TCSANOW, &t) < 0) return 2;
    say("\x1b[6n");
    unsigned char got[6];
    size_t n = 0;
    while (n < sizeof got) {
        ssize_t r = ::read(0, got + n, sizeof got - n);
        if (r <= 0) return 4;
        n += static_cast<size_t>(r);
    }
    std::string hex = "answer";
    char b[4];
    for (unsigned char c : got) {
        std::snprintf(b, sizeof b, " %02x", c);
        hex += b;
    }
    say(hex + "\r\n");
    return 0;
}

// Prints its size, then the size after the next SIGWINCH.
int winch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    say(size_text() + "ready\n");
    int sig = 0;
    ::sigwait(&set, &sig);
    say(size_text());
    return 0;
}

// The open descriptors, without the one reading the listing.
int fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 2;
    std::string out = "fds";
    std::string own = std::to_string(::dirfd(d));
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == own) continue;
        out += " " + name;
    }
    ::closedir(d);
    say(out + "\n");
    return 0;
}

// Reports the signal mask and two dispositions a parent may have changed.
int signals() {
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool empty = true;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&mask, s) == 1) empty = false;
    }
    struct sigaction pipe{}, intr{};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    ::sigaction(SIGINT, nullptr, &intr);
    say(std::string("mask ") + (empty ? "empty" : "set") + " pipe " +
        (pipe.sa_handler == SIG_DFL ? "default" : "changed") + " int " +
        (intr.sa_handler == SIG_DFL ? "default" : "changed") + "\n");
    return 0;
}

// Raw mode; after one byte of input, floods the output with cursor queries
// and never reads its input again.
int flood(int lines) {
    struct termios t{};
    if (::tcgetattr(0, &t) < 0) return 2;
    ::cfmakeraw(&t);
    if (::tcsetattr(0, TCSANOW, &t) < 0) return 2;
    char first;
    if (::read(0, &first, 1) != 1) return 4;
    for (int i = 0; i < lines; ++i) say("flood line " + std::to_string(i) + " \x1b[6n\r\n");
    say("flood done\r\n");
    return 0;
}

// Hands back its input as it comes, up to the first `end` (left out), then
// ">".
int echo_until(char end) {
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 4;
        const void* at = std::memchr(buf, end, static_cast<size_t>(n));
        const size_t keep = at ? static_cast<size_t>(static_cast<const char*>(at) - buf) : static_cast<size_t>(n);
        say(std::string(buf, keep));
        if (at) {
            say(">");
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "dsr") return dsr();
    if (mode == "winch") return winch();
    if (mode == "fds") return fds();
    if (mode == "signals") return signals();
    if (mode == "args") {
        std::string out = "args";
        for (int i = 2; i < argc; ++i) out += std::string(" [") + argv[i] + "]";
        say(out + "\n");
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        say(std::string("env ") + (v ? v : "(unset)") + "\n");
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        say(std::string("cwd ") + (::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
        return 0;
    }
    if (mode == "lines" && argc > 2) {
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) say("line " + std::to_string(i) + "\n");
        return 0;
    }
    if (mode == "flood" && argc > 2) return flood(std::atoi(argv[2]));
    if (mode == "echo-until" && argc > 2) return echo_until(argv[2][0]);
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "raise" && argc > 2) {
        ::signal(std::atoi(argv[2]), SIG_DFL);
        ::raise(std::atoi(argv[2]));
        return 0;
    }
    if (mode == "hang") {
        say("ready\n");
        while (true) ::pause();
    }
    return 2;
}
