/*
 * Keeps one small text file per port in a private directory, as key=value lines that are
 * formatted, escaped and strictly parsed here. open() must succeed first: it checks the directory
 * and keeps its descriptor, relative to which the other calls work. Records are replaced by
 * renaming a finished temporary file, so a reader sees the old or the new one whole. The file
 * operations do not take the lock themselves; a caller that needs several steps to hang together
 * holds a Lock around them.
 */
#include "drivers/host/port_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace drivers {
namespace {

// Does not start with kPrefix, so ports() passes over the lock file.
constexpr const char* kLockName = "lock";
// port_of() cuts off exactly these five characters; a prefix of another length needs that number
// changed too.
constexpr const char* kPrefix = "port-";

// Keeps a value on one line and free of '=', so that the line format survives any text: "a b="
// becomes "a%20b%3D". The loop variable is unsigned so that bytes from 0x80 up give a valid index
// into `digits`.
std::string escape(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7E || c == '%' || c == '=') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Accepts only the upper-case digits that escape() writes.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" fails, while "%41" gives 'A'. On failure `out` may hold
        // part of the text.
        if (i + 2 >= text.size()) return false;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Accepts a whole decimal number within low..high. Twelve characters are enough for the largest
// bound used here, 4294967295. `out` may be changed even when the result is false.
bool number(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty() || text.size() > 12) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == 0 && out >= low && out <= high;
}

std::string file_name(int port) {
    return kPrefix + std::to_string(port);
}

bool port_of(const char* name, int& port) {
    std::string text = name;
    if (text.rfind(kPrefix, 0) != 0) return false;
    long long value = 0;
    if (!number(text.substr(5), 0, 0xFFFF, value)) return false;
    port = static_cast<int>(value);
    // Formatting the number again must give the same name: "port-007" parses as 7, yields "port-7"
    // and is refused. Otherwise one port could be listed under several names.
    return file_name(port) == text;  // no leading zeros or signs
}

}  // namespace

std::string format_port_record(const PortRecord& r) {
    std::ostringstream out;
    out << "owner=" << escape(r.owner) << "\nport=" << r.port << "\nsockfd=" << r.sockfd
        << "\ndevid=" << r.devid << "\nspeed=" << r.speed << "\nvendor=" << r.vendor
        << "\nproduct=" << r.product << "\nbusid=" << escape(r.busid)
        << "\nowner_port=" << r.owner_port << "\nhost=" << escape(r.host)
        << "\nservice=" << escape(r.service) << "\nattached_by=" << r.attached_by << "\n";
    return out.str();
}

// Assigns `out` only once every field has passed. Keys may come in any order, unknown ones are
// ignored, and the last of a repeated key wins. A line without '=' spoils the whole record.
bool parse_port_record(const std::string& text, PortRecord& out) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) return false;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    static const char* const keys[] = {"owner",      "port",   "sockfd",  "devid",
                                       "speed",      "vendor", "product", "busid",
                                       "owner_port", "host",   "service"};
    for (const char* key : keys)
        if (!values.count(key)) return false;
    long long port = 0, sockfd = 0, devid = 0, speed = 0, vendor = 0, product = 0, owner_port = 0;
    if (!number(values["port"], 0, 0xFFFF, port) ||
        !number(values["sockfd"], 0, 0x7FFFFFFF, sockfd) ||
        !number(values["devid"], 0, 0xFFFFFFFF, devid) || !number(values["speed"], 0, 255, speed) ||
        !number(values["vendor"], 0, 0xFFFF, vendor) ||
        !number(values["product"], 0, 0xFFFF, product) ||
        !number(values["owner_port"], -1, 0x7FFFFFFF, owner_port))
        return false;
    PortRecord r;
    if (!unescape(values["owner"], r.owner) || !unescape(values["busid"], r.busid) ||
        !unescape(values["host"], r.host) || !unescape(values["service"], r.service))
        return false;
    // The casts lose nothing, because number() has already held each value to the range of its
    // target.
    r.port = static_cast<int>(port);
    r.sockfd = static_cast<long>(sockfd);
    r.devid = static_cast<std::uint32_t>(devid);
    r.speed = static_cast<std::uint32_t>(speed);
    r.vendor = static_cast<std::uint16_t>(vendor);
    r.product = static_cast<std::uint16_t>(product);
    r.owner_port = static_cast<int>(owner_port);
    // Records written before it was kept name no requester: only root may detach those.
    long long attached_by = 0;
    if (values.count("attached_by") && !number(values["attached_by"], 0, 0xFFFFFFFF, attached_by))
        return false;
    r.attached_by = static_cast<std::uint32_t>(attached_by);
    out = std::move(r);
    return true;
}

PortRecords::~PortRecords() {
    if (dir_fd_ >= 0) close(dir_fd_);
}

// Makes or adopts the directory. All checks are made on the opened descriptor, not the path, so
// they apply to the very directory used later. An earlier directory stays in use unless the new
// one passes.
int PortRecords::open(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
    struct stat st {};
    // The directory must belong to the effective user. Access for group or others is taken away:
    // mode 0755 has 055 in those bits and is set to 0700.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
        close(fd);
        return EPERM;
    }
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = fd;
    return 0;
}

int PortRecords::write(const PortRecord& r) const {
    if (dir_fd_ < 0) return EBADF;
    const std::string text = format_port_record(r);
    if (text.size() > kMaxRecordBytes) return EMSGSIZE;
    const std::string name = file_name(r.port);
    const std::string tmp = "." + name + ".tmp";
    // Removes what an interrupted write left behind; O_EXCL would otherwise fail on it. The
    // temporary name is fixed per port, so two writers of one port must be kept apart by the Lock.
    unlinkat(dir_fd_, tmp.c_str(), 0);
    int fd =
        openat(dir_fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // A short write counts as a failure, and the rename is then skipped, which leaves the previous
    // record in place.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = ok ? 0 : (errno != 0 ? errno : EIO);
    if (close(fd) != 0 && ok) error = errno;
    if (error == 0 && renameat(dir_fd_, tmp.c_str(), dir_fd_, name.c_str()) != 0) error = errno;
    if (error != 0) unlinkat(dir_fd_, tmp.c_str(), 0);
    return error;
}

bool PortRecords::read(int port, PortRecord& out) const {
    if (dir_fd_ < 0) return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    int fd =
        openat(dir_fd_, file_name(port).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes) {
        // One byte more than the limit, so that a file that grew after fstat() shows up as too
        // long instead of being cut off unnoticed.
        char buffer[kMaxRecordBytes + 1];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 && static_cast<std::size_t>(n) <= kMaxRecordBytes)
            text.assign(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // The port inside must agree with the file's name. `out` may have been overwritten even when
    // this gives false.
    return !text.empty() && parse_port_record(text, out) && out.port == port;
}

// A missing record or an unopened directory passes silently.
void PortRecords::remove(int port) const {
    if (dir_fd_ >= 0) unlinkat(dir_fd_, file_name(port).c_str(), 0);
}

std::vector<int> PortRecords::ports() const {
    std::vector<int> out;
    if (dir_fd_ < 0) return out;
    // Opens the directory afresh, so that each listing has its own read position and closedir()
    // does not close dir_fd_. Names come in directory order, unsorted.
    int fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return out;
    }
    while (const dirent* e = readdir(d)) {
        int port = 0;
        if (port_of(e->d_name, port)) out.push_back(port);
        if (out.size() >= kMaxRecords) break;
    }
    closedir(d);
    return out;
}

// Tries 200 times at 5 ms intervals, about one second, then gives up with fd_ at -1. The
// constructor reports nothing, so the holder has to find out whether the lock was obtained. As
// each Lock opens the file itself, two of them exclude each other even within one process.
PortRecords::Lock::Lock(const PortRecords& records) {
    if (records.dir_fd_ < 0) return;
    fd_ = openat(records.dir_fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // The other daemon holds it only for a few file writes.
    for (int tries = 0; tries < 200; ++tries) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd_);
    fd_ = -1;
}

PortRecords::Lock::~Lock() {
    // The file itself stays: deleting it could let two holders lock different files of the same
    // name.
    if (fd_ >= 0) close(fd_);  // closing lets the lock go
}

}  // namespace drivers
