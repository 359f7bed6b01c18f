// A small program for the process runner's tests and benchmark. It carries out
// its arguments in order:
//   pidfile PATH        writes "<pid> <process group>" to PATH
//   ignore-term         ignores SIGTERM from here on
//   sleep SECONDS       sleeps
//   print TEXT          writes TEXT to standard output (eprint: standard error)
//   out N / err N       writes N bytes to standard output / standard error
//   echo-input          copies standard input to standard output
//   count-input         reads standard input to its end and prints the byte count
//   env                 prints every environment variable, one "NAME=value" a line
//   pwd                 prints the working folder
//   sigpipe             prints "default" or "ignored" for SIGPIPE's disposition
//   fds                 prints the open file descriptors, one a line
//   grandchild SECONDS PATH   starts a grandchild that writes its pid to PATH,
//                       ignores SIGTERM and sleeps, holding the output open
//   pump N              reads standard input while writing N bytes to each of
//                       standard output and error, all at once; fails unless
//                       it read N bytes
//   exit STATUS         exits with the status; raise SIGNAL: ends by the signal
//   hold-data-folder PATH   takes the data folder's lock and prints "held", or
//                       prints "busy" when another process holds it; a lock
//                       taken is kept until the program ends

#include "DataFolderLock.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(90);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const std::string& text) {
    writeAll(fd, text.data(), text.size());
}

std::string pattern(std::size_t size) {
    std::string out(size, 'a');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + i % 26);
    return out;
}

void writeBytes(int fd, std::size_t count) {
    const std::string chunk = pattern(65536);
    while (count > 0) {
        std::size_t n = std::min(count, chunk.size());
        writeAll(fd, chunk.data(), n);
        count -= n;
    }
}

void writePidFile(const std::string& path) {
    std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) std::exit(91);
    std::fprintf(f, "%d %d\n", static_cast<int>(::getpid()), static_cast<int>(::getpgrp()));
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
}

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

int pump(std::size_t count) {
    for (int fd : {0, 1, 2})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string chunk = pattern(65536);
    std::size_t left[3] = {0, count, count};
    std::size_t received = 0;
    bool inputOpen = true;
    std::vector<char> buffer(65536);
    while (inputOpen || left[1] > 0 || left[2] > 0) {
        pollfd fds[3] = {{inputOpen ? 0 : -1, POLLIN, 0},
                         {left[1] > 0 ? 1 : -1, POLLOUT, 0},
                         {left[2] > 0 ? 2 : -1, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) return 92;
        if (fds[0].revents) {
            ssize_t n = ::read(0, buffer.data(), buffer.size());
            if (n > 0)
                received += static_cast<std::size_t>(n);
            else if (n == 0 || errno != EAGAIN)
                inputOpen = false;
        }
        for (int fd : {1, 2}) {
            if (!fds[fd].revents) continue;
            ssize_t n = ::write(fd, chunk.data(), std::min(left[fd], chunk.size()));
            if (n > 0)
                left[fd] -= static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                return 93;
        }
    }
    return received == count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string command = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(99);
            return argv[++i];
        };
        if (command == "pidfile") {
            writePidFile(next());
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(next())));
        } else if (command == "print") {
            writeText(1, next());
        } else if (command == "eprint") {
            writeText(2, next());
        } else if (command == "out") {
            writeBytes(1, std::stoull(next()));
        } else if (command == "err") {
            writeBytes(2, std::stoull(next()));
        } else if (command == "echo-input") {
            writeText(1, readAll(0));
        } else if (command == "count-input") {
            writeText(1, std::to_string(readAll(0).size()));
        } else if (command == "env") {
            for (char** entry = environ; *entry; ++entry)
                writeText(1, std::string(*entry) + "\n");
        } else if (command == "pwd") {
            char buffer[4096];
            if (::getcwd(buffer, sizeof buffer)) writeText(1, buffer);
        } else if (command == "sigpipe") {
            struct sigaction current {};
            ::sigaction(SIGPIPE, nullptr, &current);
            writeText(1, current.sa_handler == SIG_IGN ? "ignored" : "default");
        } else if (command == "fds") {
            DIR* dir = ::opendir("/proc/self/fd");
            if (!dir) return 94;
            int own = ::dirfd(dir);
            std::string list;
            while (dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                if (std::atoi(entry->d_name) == own) continue;
                list += std::string(entry->d_name) + "\n";
            }
            ::closedir(dir);
            writeText(1, list);
        } else if (command == "grandchild") {
            double seconds = std::stod(next());
            std::string path = next();
            pid_t pid = ::fork();
            if (pid == 0) {
                std::signal(SIGTERM, SIG_IGN);
                writePidFile(path);
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                ::_exit(0);
            }
            if (pid < 0) return 95;
        } else if (command == "pump") {
            return pump(std::stoull(next()));
        } else if (command == "hold-data-folder") {
            static std::unique_ptr<brevant::DataFolderLock> held;
            held = brevant::DataFolderLock::acquire(next());
            writeText(1, held ? "held\n" : "busy\n");
        } else if (command == "exit") {
            return std::stoi(next());
        } else if (command == "raise") {
            int signal = std::stoi(next());
            std::signal(signal, SIG_DFL);
            ::raise(signal);
            return 96;
        } else {
            writeText(2, "unknown command " + command + "\n");
            return 98;
        }
    }
    return 0;
}
