#include "core/platform/fs.h"

#include "core/platform/bounded_read.h"
#include "core/platform/error.h"
#include "core/platform/posix_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kx::fs {

std::string errnoText(int err) { return std::strerror(err); }

namespace {

// Writes bytes to a new temporary file beside path (same folder, so a rename or
// link can put it in place) and returns its name. Throws kx::Error and leaves
// nothing behind.
std::string writeTemporary(const stdfs::path& path, std::string_view bytes, unsigned mode, Durability durability) {
    AtomicFileWriter w(path, mode);
    w.write(bytes);
    return w.finishTemporary(durability);
}

constexpr std::size_t kWriteBuffer = 1 << 20;

} // namespace

AtomicFileWriter::AtomicFileWriter(const stdfs::path& path, unsigned mode) : path_(path) {
    const stdfs::path dir = path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd) throw Error("could not create a file in " + dir.string() + ": " + errnoText(errno));
    tmp_ = name.data();
    if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        ::unlink(tmp_.c_str());
        throw Error("could not set permissions on " + path.string() + ": " + errnoText(err));
    }
    fd_ = fd.release();
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFileWriter::drain() {
    if (fd_ < 0) throw Error("could not write " + path_.string() + ": the file is already finished");
    if (const int err = writeAll(fd_, buffer_))
        throw Error("could not write " + path_.string() + ": " + errnoText(err));
    buffer_.clear();
}

void AtomicFileWriter::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
        drain();
        if (bytes.size() >= kWriteBuffer) {
            if (const int err = writeAll(fd_, bytes))
                throw Error("could not write " + path_.string() + ": " + errnoText(err));
            return;
        }
    }
    buffer_.append(bytes);
}

std::string AtomicFileWriter::finishTemporary(Durability durability) {
    drain();
    std::string().swap(buffer_);
    if (durability == Durability::flushed && ::fsync(fd_) != 0)
        throw Error("could not write " + path_.string() + " to disk: " + errnoText(errno));
    UniqueFd fd(fd_);
    fd_ = -1;
    if (const int err = fd.close()) throw Error("could not write " + path_.string() + ": " + errnoText(err));
    return std::exchange(tmp_, std::string());
}

void AtomicFileWriter::commit(Durability durability) {
    const std::string tmp = finishTemporary(durability);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw Error("could not replace " + path_.string() + ": " + errnoText(err));
    }
    if (durability == Durability::flushed) syncDirectory(path_.parent_path().string());
}

void writeFileAtomic(const stdfs::path& path, std::string_view bytes, unsigned mode, Durability durability) {
    AtomicFileWriter w(path, mode);
    w.write(bytes);
    w.commit(durability);
}

bool createFileAtomic(const stdfs::path& path, std::string_view bytes, unsigned mode) {
    const std::string tmp = writeTemporary(path, bytes, mode, Durability::flushed);
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
            // File systems without hard links: fall back to a plain rename
            // after checking once that the name is still free.
            const bool taken = fs::exists(path);
            if (!taken && ::rename(tmp.c_str(), path.c_str()) != 0) {
                const int renameErr = errno;
                ::unlink(tmp.c_str());
                throw Error("could not create " + path.string() + ": " + errnoText(renameErr));
            }
            if (taken) ::unlink(tmp.c_str());
            else syncDirectory(path.parent_path().string());
            return !taken;
        }
        ::unlink(tmp.c_str());
        if (err == EEXIST) return false;
        throw Error("could not create " + path.string() + ": " + errnoText(err));
    }
    ::unlink(tmp.c_str());
    syncDirectory(path.parent_path().string());
    return true;
}

namespace {

std::string sizeText(std::size_t bytes) {
    if (bytes >= (std::size_t(1) << 20) && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string notAFileText(const stdfs::path& path, unsigned mode) {
    if (S_ISDIR(mode)) return path.string() + " is a folder, not a file";
    if (S_ISFIFO(mode)) return path.string() + " is a pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return path.string() + " is a device, not a file";
    if (S_ISSOCK(mode)) return path.string() + " is a socket, not a file";
    return path.string() + " is not a regular file";
}

} // namespace

std::optional<std::string> readFileIfExists(const stdfs::path& path, std::size_t maxBytes) {
    BoundedRead r = readRegularFileAtMost(path.string(), maxBytes, Links::follow);
    switch (r.failure) {
    case BoundedRead::Failure::none: return std::move(r.bytes);
    case BoundedRead::Failure::isLink:
    case BoundedRead::Failure::cannotOpen:
        if (r.error == ENOENT) return std::nullopt;
        throw Error("could not open " + path.string() + ": " + errnoText(r.error));
    case BoundedRead::Failure::notRegular: throw Error(notAFileText(path, r.mode));
    case BoundedRead::Failure::tooLarge:
        throw Error(path.string() + " is larger than " + sizeText(maxBytes) + ", more than such a file ever holds");
    case BoundedRead::Failure::cannotRead: throw Error("could not read " + path.string() + ": " + errnoText(r.error));
    }
    throw Error("could not read " + path.string());
}

std::string readFile(const stdfs::path& path, std::size_t maxBytes) {
    auto bytes = readFileIfExists(path, maxBytes);
    if (!bytes) throw Error(path.string() + " does not exist");
    return *bytes;
}

std::optional<std::string> keepBeside(const stdfs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    for (int n = 1; n <= 1000; ++n) {
        const std::string aside = path.string() + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (::link(path.c_str(), aside.c_str()) == 0) {
            syncDirectory(path.parent_path().string());
            return aside;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK)
            throw Error("could not keep " + path.string() + " beside the new file: " + errnoText(err));
        // File systems without hard links: the file is moved to a name still free.
        if (fs::exists(aside)) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0)
            throw Error("could not keep " + path.string() + " beside the new file: " + errnoText(errno));
        syncDirectory(path.parent_path().string());
        return aside;
    }
    throw Error("could not keep " + path.string() + " beside the new file: too many earlier copies are kept there");
}

void createPrivateDirectories(const stdfs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (stdfs::is_directory(path, ec)) return;
    createPrivateDirectories(path.parent_path() == path ? stdfs::path() : path.parent_path());
    if (::mkdir(path.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
        throw Error("could not create the folder " + path.string() + ": " + errnoText(errno));
    if (!stdfs::is_directory(path, ec)) throw Error(path.string() + " exists but is not a folder");
}

bool exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(path, ec));
}

bool isDirectory(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

bool isRegularFile(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

std::string appendComponent(const std::string& base, const std::string& component) {
    if (base.empty()) return component;
    if (base.back() == '/') return base + component;
    return base + "/" + component;
}

} // namespace kx::fs
