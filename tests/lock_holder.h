// Holds a lock on a file's first byte from another process, as Excel does while a workbook is open.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace picori::testing {

// Forks a child that takes the lock and answers over one pipe; the constructor returns only once
// that answer is yes. The parent keeps the write end of a second pipe, and the destructor closes
// it, so the child exits and its lock goes with it. waitpid then reaps the child.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        // A process never conflicts with its own record locks, so the lock needs another process.
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            const char ok = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            // Returns 0 once the parent closes its end; no byte is sent.
            if (read(release[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1 || ok != 'y') throw std::runtime_error("the child could not lock the file");
        close(ready[0]);
    }
    ~LockHolder() {
        close(release_);
        int status;
        waitpid(pid_, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace picori::testing
