#include "internal/platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace picori::platform {

namespace {

// How long an unlocked temporary file must lie untouched before a later save removes it.
constexpr time_t kStaleTempSeconds = 60;

FileResult from_errno(int err) {
    FileResult r;
    r.message = std::strerror(err);
    switch (err) {
        case ENOENT: case ENOTDIR: r.status = FileStatus::not_found; break;
        case EACCES: case EPERM: case EAGAIN: case EROFS: case ETXTBSY: r.status = FileStatus::access_denied; break;
        default: r.status = FileStatus::other;
    }
    return r;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// A temporary file of a save is ".NAME.XXXXXX" beside the workbook NAME, and the save holds a
// lock on it for as long as it writes.
bool is_temp_name(const std::string& entry, const std::string& base) {
    if (entry.size() != base.size() + 8 || entry[0] != '.' || entry.compare(1, base.size(), base) != 0 ||
        entry[base.size() + 1] != '.')
        return false;
    for (size_t i = base.size() + 2; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Removes the temporary files that saves of this workbook left when they were killed: ours by
// name, owner and content (empty, or the start of a package), not locked by a live save, and
// untouched for a while (a save that has only just created its file has not locked it yet).
void remove_stale_temps(const std::string& dir, const std::string& base) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!is_temp_name(name, base)) continue;
        const std::string path = dir + "/" + name;
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < kStaleTempSeconds)
            continue;
        char head[4] = {};
        const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
        if (n != 0 && !(n == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0)) continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd.get(), F_SETLK, &fl) != 0) continue;  // a save is writing it
        ::unlink(path.c_str());
    }
    ::closedir(d);
}

}  // namespace

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FileResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return from_errno(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return from_errno(errno);
    if (!S_ISREG(st.st_mode)) return {FileStatus::other, "通常のファイルではありません"};
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return {FileStatus::too_large, "ファイルが大きすぎます"};
    out.clear();
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max_bytes) return {FileStatus::too_large, "ファイルが大きすぎます"};
    }
    return {};
}

FileResult probe_lock(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return from_errno(errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd.get(), F_SETLK, &fl) != 0) {
        FileResult r = from_errno(errno);
        r.status = FileStatus::access_denied;
        return r;
    }
    fl.l_type = F_UNLCK;
    ::fcntl(fd.get(), F_SETLK, &fl);
    return {};
}

FileResult replace_file(const std::string& path, std::string_view data) {
    // A workbook reached through a symbolic link is written where the link points: replacing the
    // link itself would leave the real file without the changes.
    std::string target = path;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return from_errno(errno);
        target = real;
        std::free(real);
    }
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return from_errno(errno);
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    remove_stale_temps(dir, base);
    // A hidden name beside the target: the same file system, so the rename cannot half-copy.
    std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd fd(::mkstemp(name.data()));
    if (fd.get() < 0) return from_errno(errno);
    const std::string tmp(name.data());
    {
        // Held until the file is closed: tells a later save that this one is alive.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ::fcntl(fd.get(), F_SETLK, &fl);
    }
    auto fail = [&](int err) {
        FileResult r = from_errno(err);
        ::close(fd.release());
        ::unlink(tmp.c_str());
        return r;
    };
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Only the owner's group may be out of reach; the permissions are what matter.
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return from_errno(err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return from_errno(err);
    }
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

FileResult move_into_place(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return from_errno(errno);
    return {};
}

}  // namespace picori::platform
