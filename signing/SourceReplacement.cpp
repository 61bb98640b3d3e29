#include "signing/SourceReplacement.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/Async.h"
#include "helpers/AtomicFile.h"
#include "helpers/Digest.h"
#include "helpers/FileStream.h"
#include "helpers/UniqueFd.h"
#include "signing/SignedFileCheck.h"

namespace tessra {

namespace fs = std::filesystem;

namespace {

// Large enough that handing each chunk to the hasher costs little beside reading it.
constexpr std::size_t kChunk = 256 << 10;

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// Nothing can be made or renamed in that folder: overwriting in place is all that is left.
bool FolderRefuses(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

// Closing the last descriptor of a large file that is no longer linked frees its blocks, which
// takes a while; nothing waits for it. Should the process end first, the kernel closes it then.
// Where no thread can be started, it is closed at once.
void CloseInBackground(UniqueFd fd) {
    if (!fd.Valid()) {
        return;
    }
    try {
        std::thread([fd = std::move(fd)]() mutable { fd.Reset(); }).detach();
    } catch (const std::exception&) {
    }
}

// The name of the files it makes where the source's name is too long to be part of theirs.
const std::string kFallbackStem = "tessra";

// Copies `length` bytes from `from` to `to`, both from offset 0; the error text, or "".
std::string CopyRange(int from, const std::string& fromName, int to, const std::string& toName,
                      std::uint64_t length, std::vector<std::uint8_t>& buffer) {
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? fromName + " ended early" : ErrnoText("read", fromName, errno);
        }
        if (const int err = WriteAll(to, buffer.data(), static_cast<std::size_t>(n), done); err != 0) {
            return ErrnoText("write", toName, err);
        }
        done += static_cast<std::uint64_t>(n);
    }
    return "";
}

// Reserves the blocks of `length` bytes without changing the file, so that a full disk fails
// before the first byte is written. 0, or the error number.
int Reserve(int fd, std::uint64_t length) {
#if defined(__linux__)
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
#endif
    return ::posix_fallocate(fd, 0, static_cast<off_t>(length));
}

// SHA-256 on a thread of its own, so that the digest costs no time beside reading and comparing:
// chunks are filled in order, handed over, and their buffers come back once hashed.
class BackgroundSha256 {
  public:
    static constexpr std::size_t kSlots = 4;

    BackgroundSha256() : ctx_(EVP_MD_CTX_new()), buffers_(kSlots, std::vector<std::uint8_t>(kChunk)) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
        worker_ = std::thread([this] { Work(); });
    }
    ~BackgroundSha256() { Stop(); }
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // The buffer to fill with the next chunk, once the hasher has done with it.
    std::uint8_t* Next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return hashed_ + kSlots > submitted_; });
        return buffers_[submitted_ % kSlots].data();
    }
    // Hands over the first `size` bytes of the buffer Next gave.
    void Submit(std::size_t size) {
        {
            std::lock_guard lock(mu_);
            sizes_[submitted_ % kSlots] = size;
            ++submitted_;
        }
        cv_.notify_all();
    }
    // The digest of everything submitted, in lower-case hex.
    std::string Finish() {
        Stop();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (failed_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
        return DigestHex(md, len);
    }

  private:
    void Work() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return hashed_ < submitted_ || stop_; });
            if (hashed_ == submitted_) {
                return;
            }
            const std::size_t slot = hashed_ % kSlots;
            lock.unlock();
            // A failure still frees the buffer, so the reader never waits for nothing.
            const bool ok = EVP_DigestUpdate(ctx_.get(), buffers_[slot].data(), sizes_[slot]) == 1;
            lock.lock();
            failed_ = failed_ || !ok;
            ++hashed_;
            cv_.notify_all();
        }
    }
    void Stop() {
        if (!worker_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    MdCtx ctx_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t sizes_[kSlots] = {};
    std::size_t submitted_ = 0, hashed_ = 0;
    bool stop_ = false, failed_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread worker_;
};

// Starts writing the range to disk without waiting, so that the flush before the rename finds
// little left to do. Where the platform has no such call, the flush does it all.
void StartWriteback([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t from,
                    [[maybe_unused]] std::uint64_t size) {
#if defined(__linux__)
    (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

std::optional<SourceState> SourceState::Of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Of(st);
}

SourceState SourceState::Of(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec& mtime = st.st_mtimespec;
#else
    const struct timespec& mtime = st.st_mtim;
#endif
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + static_cast<std::int64_t>(mtime.tv_nsec)};
}

SourceReplacement::SourceReplacement(std::string merged, std::string file, std::string kind,
                                     std::string tempFolder, std::optional<SourceState> expected)
    : merged_(std::move(merged)),
      file_(std::move(file)),
      kind_(std::move(kind)),
      tempFolder_(std::move(tempFolder)),
      expected_(expected) {}

bool SourceReplacement::ChooseTarget() {
    std::error_code ec;
    // A symbolic link stays a link: its target receives the signed content.
    fs::path target = fs::is_symlink(file_, ec) ? fs::canonical(file_, ec) : fs::path(file_);
    if (ec || ::stat(target.c_str(), &original_) != 0) {
        return false;
    }
    target_ = target.string();
    return true;
}

FileStep SourceReplacement::MakeBeside() {
    beside_.emplace(target_);
    const FileStep made = beside_->CreateHidden(kFallbackStem);
    if (!made.ok()) {
        beside_.reset();
    }
    return made;
}

std::string SourceReplacement::BesideError(int err) const {
    const fs::path target(target_);
    return ErrnoText("create", (target.parent_path() / ("." + target.filename().string())).string(), err);
}

SourceReplacement::Prepared SourceReplacement::Prepare() {
    Prepared result;
    try {
        FileStream merged(merged_, FileMode::Open, FileAccess::Read, FileShare::Read);
        // The tool made it with a mode of its own; until it takes the source's place it is ours alone.
        (void)::fchmod(merged.Fd(), S_IRUSR | S_IWUSR);
        const std::uint64_t length = static_cast<std::uint64_t>(merged.Length());
        result.measure.size = static_cast<std::int64_t>(length);
        // Whatever fails, the record still gets the merged file's measure.
        const auto failed = [&](std::string err) {
            result.err = std::move(err);
            result.measure = Pass(merged.Fd(), length).measure;
            return result;
        };
        if (!ChooseTarget()) {
            return failed(kChanged);
        }
        // The way Commit starts with: a move within the file system, else a copy beside the source
        // made in the same read as the check, else (the folder takes no new file) in place.
        struct stat mergedStat {};
        struct stat folderStat {};
        const fs::path folder = fs::path(target_).parent_path();
        if (::fstat(merged.Fd(), &mergedStat) == 0 &&
            ::stat(folder.empty() ? "." : folder.c_str(), &folderStat) == 0 &&
            mergedStat.st_dev == folderStat.st_dev) {
            first_ = Way::Move;
        } else if (const FileStep made = MakeBeside(); made.ok()) {
            first_ = Way::Beside;
        } else if (FolderRefuses(made.err)) {
            first_ = Way::InPlace;
        } else {
            return failed(BesideError(made.err));
        }
        // The data goes to disk before the source is locked, so that the lock is held briefly; a
        // file to be moved is flushed while it is read.
        std::future<int> flushed;
        if (first_ == Way::Move) {
            flushed = OnWorker([fd = merged.Fd()] { return ::fdatasync(fd) == 0 ? 0 : errno; });
        }
        result = Pass(merged.Fd(), length);
        int flushErr = flushed.valid() ? flushed.get() : 0;
        if (result.outcome != Outcome::Ready) {
            return result;
        }
        if (beside_ && ::fdatasync(beside_->Fd()) != 0) {
            flushErr = errno;
        }
        if (flushErr != 0) {
            return {Outcome::Failed, ErrnoText("fsync", beside_ ? beside_->Path() : merged_, flushErr),
                    result.measure};
        }
        if (beside_) {
            // The content lives on beside the source; the merged file's blocks go off the job's way.
            ::unlink(merged_.c_str());
            CloseInBackground(UniqueFd(merged.Release()));
        }
        return result;
    } catch (const std::exception& e) {
        result.outcome = Outcome::Failed;
        result.err = e.what();
        return result;
    }
}

SourceReplacement::Prepared SourceReplacement::Pass(int mergedFd, std::uint64_t length) {
    Prepared result;
    result.measure.size = static_cast<std::int64_t>(length);
    // The merged file is compared with its source as it is read.
    std::optional<FileStream> source;
    std::string sourceErr;
    if (!target_.empty()) {
        try {
            source.emplace(target_, FileMode::Open, FileAccess::Read, FileShare::Read);
        } catch (const std::exception& e) {
            sourceErr = e.what();
        }
    }
    SignedFileCheck check(kind_, source ? source->Fd() : -1, mergedFd, length);
    BackgroundSha256 sha;
    std::string writeErr;
    for (std::uint64_t done = 0;;) {
        std::uint8_t* chunk = sha.Next();
        ssize_t n;
        do {
            n = ::pread(mergedFd, chunk, kChunk, static_cast<off_t>(done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            result.err = ErrnoText("read", merged_, errno);
            return result;
        }
        if (n == 0) {
            break;
        }
        const auto size = static_cast<std::size_t>(n);
        check.Feed(chunk, size);
        if (beside_ && writeErr.empty()) {
            if (const FileStep written = beside_->Write(chunk, size); !written.ok()) {
                writeErr = ErrnoText("write", beside_->Path(), written.err);
            }
            StartWriteback(beside_->Fd(), done, size);
        }
        sha.Submit(size);
        done += size;
    }
    result.measure.sha256 = sha.Finish();
    const std::string fault = check.Finish();
    if (target_.empty()) {
        return result;
    }
    // A source that changed since the job read it says why the image differs, if it does.
    if (const std::optional<SourceState> now = SourceState::Of(file_); !expected_ || now != expected_) {
        result.err = kChanged;
    } else if (!sourceErr.empty()) {
        result.err = sourceErr;
    } else if (!writeErr.empty()) {
        result.err = writeErr;
    } else if (!fault.empty()) {
        result.outcome = Outcome::Invalid;
        result.err = fault;
    } else {
        result.outcome = Outcome::Ready;
    }
    return result;
}

OkErr SourceReplacement::Commit() {
    try {
        // Whoever holds the file exclusively keeps it as it is; while we hold it, so do we.
        FileStream held(target_, FileMode::Open, FileAccess::Read, FileShare::None);
        struct stat locked {};
        struct stat named {};
        // Another run may have put its file in place before our lock: ours is then on the old one.
        if (::fstat(held.Fd(), &locked) != 0 || ::stat(target_.c_str(), &named) != 0 || !expected_ ||
            SourceState::Of(locked) != *expected_ || named.st_dev != locked.st_dev ||
            named.st_ino != locked.st_ino) {
            return {false, kChanged};
        }
        original_ = locked;
        if (first_ != Way::Beside) {
            mergedFd_.Reset(::open(merged_.c_str(), O_RDONLY | O_CLOEXEC));
            if (!mergedFd_.Valid()) {
                return {false, ErrnoText("open", merged_, errno)};
            }
        }
        // Each way runs only where the one before it was shut; none comes back to an earlier one.
        Way way = first_;
        Attempt attempt = Try(way, held.Fd());
        while (attempt.next) {
            way = *attempt.next;
            attempt = Try(way, held.Fd());
        }
        if (attempt.placed && way != Way::Move && mergedFd_.Valid()) {
            // Its content was copied; the merged file's blocks go off the job's way.
            ::unlink(merged_.c_str());
            CloseInBackground(std::move(mergedFd_));
        }
        mergedFd_.Reset();
        // The upload opens the file without waiting as soon as the job is done, so the lock goes
        // now; the old content, when it was replaced, is freed with this last descriptor later.
        UniqueFd heldFd(held.Release());
        (void)::flock(heldFd.Get(), LOCK_UN);
        CloseInBackground(std::move(heldFd));
        return {attempt.placed, attempt.err};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

SourceReplacement::Attempt SourceReplacement::Try(Way way, int heldFd) {
    switch (way) {
        case Way::Move:
            return MoveMerged();
        case Way::Beside:
            return RenameBeside();
        case Way::InPlace:
            break;
    }
    return OverwriteInPlace(heldFd);
}

SourceReplacement::Attempt SourceReplacement::MoveMerged() {
    const FileStep step = AtomicFile::Place(mergedFd_.Get(), merged_, target_, TargetMode::Of(original_));
    if (step.ok()) {
        return Attempt::Placed();
    }
    if (step.what == "rename" && step.err == EXDEV) {
        // The same device number, yet another mount: the content has to be copied.
        return Attempt::Instead(Way::Beside);
    }
    if (step.what == "rename" && FolderRefuses(step.err)) {
        return Attempt::Instead(Way::InPlace);
    }
    return Attempt::Failed(ErrnoText(std::string(step.what), merged_, step.err));
}

SourceReplacement::Attempt SourceReplacement::RenameBeside() {
    if (!beside_) {
        if (const FileStep made = MakeBeside(); !made.ok()) {
            return FolderRefuses(made.err) ? Attempt::Instead(Way::InPlace)
                                           : Attempt::Failed(BesideError(made.err));
        }
        struct stat st {};
        if (::fstat(mergedFd_.Get(), &st) != 0) {
            return Attempt::Failed(ErrnoText("stat", merged_, errno));
        }
        std::vector<std::uint8_t> buffer(kChunk);
        if (std::string err = CopyRange(mergedFd_.Get(), merged_, beside_->Fd(), beside_->Path(),
                                        static_cast<std::uint64_t>(st.st_size), buffer);
            !err.empty()) {
            return Attempt::Failed(err);
        }
    }
    const FileStep step = beside_->Commit(TargetMode::Of(original_));
    if (step.ok()) {
        return Attempt::Placed();
    }
    if (step.what == "rename" && FolderRefuses(step.err)) {
        return Attempt::Instead(Way::InPlace);
    }
    return Attempt::Failed(ErrnoText(std::string(step.what), beside_->Path(), step.err));
}

SourceReplacement::Attempt SourceReplacement::OverwriteInPlace(int heldFd) {
    // The merged file, or the copy beside the source where it is gone.
    const int signedFd = mergedFd_.Valid() ? mergedFd_.Get() : beside_->Fd();
    const std::string& signedName = mergedFd_.Valid() ? merged_ : beside_->Path();
    struct stat signedStat {};
    if (::fstat(signedFd, &signedStat) != 0) {
        return Attempt::Failed(ErrnoText("stat", signedName, errno));
    }
    const auto newLength = static_cast<std::uint64_t>(signedStat.st_size);
    const auto oldLength = static_cast<std::uint64_t>(original_.st_size);
    const UniqueFd out(::open(target_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.Valid()) {
        return Attempt::Failed(ErrnoText("open", target_, errno));
    }
    struct stat opened {};
    if (::fstat(out.Get(), &opened) != 0 || opened.st_dev != original_.st_dev ||
        opened.st_ino != original_.st_ino) {
        return Attempt::Failed(kChanged);
    }
    std::vector<std::uint8_t> buffer(kChunk);

    // The original is kept whole and on disk before its first byte changes; the ".bak" name says
    // that it is whole.
    AtomicFile kept;
    if (const FileStep made = kept.CreateUnique(tempFolder_, fs::path(target_).filename().string(), ".part",
                                                ".bak", kFallbackStem);
        !made.ok()) {
        return Attempt::Failed(ErrnoText("create a copy of the original in", tempFolder_, made.err));
    }
    if (std::string err = CopyRange(heldFd, target_, kept.Fd(), kept.Path(), oldLength, buffer);
        !err.empty()) {
        return Attempt::Failed(err);
    }
    if (const FileStep whole = kept.Commit(); !whole.ok()) {
        return Attempt::Failed(ErrnoText(std::string(whole.what), kept.Path(), whole.err));
    }

    std::string err;
    // From here on the file changes: whatever goes wrong, the original goes back before this
    // returns, also when memory runs out while an error is described.
    const auto putBack = [&] {
        std::string back = CopyRange(kept.Fd(), kept.Target(), out.Get(), target_, oldLength, buffer);
        if (back.empty() && ::ftruncate(out.Get(), static_cast<off_t>(oldLength)) != 0) {
            back = ErrnoText("truncate", target_, errno);
        }
        if (back.empty() && ::fsync(out.Get()) != 0) {
            back = ErrnoText("fsync", target_, errno);
        }
        return back;
    };
    try {
        err = WriteSigned(signedFd, signedName, out.Get(), newLength, oldLength, buffer);
    } catch (...) {
        if (!putBack().empty()) {
            throw;
        }
        ::unlink(kept.Target().c_str());
        throw;
    }
    if (!err.empty()) {
        if (std::string back = putBack(); !back.empty()) {
            return Attempt::Failed(err + "; the original is kept in " + kept.Target());
        }
    }
    ::unlink(kept.Target().c_str());
    CloseInBackground(kept.ReleaseFd());
    return err.empty() ? Attempt::Placed() : Attempt::Failed(err);
}

std::string SourceReplacement::WriteSigned(int signedFd, const std::string& signedName, int out,
                                           std::uint64_t newLength, std::uint64_t oldLength,
                                           std::vector<std::uint8_t>& buffer) {
    std::string err;
    if (const int e = Reserve(out, newLength); e != 0) {
        err = ErrnoText("reserve", target_, e);
    } else {
        err = CopyRange(signedFd, signedName, out, target_, newLength, buffer);
        if (err.empty() && newLength < oldLength && ::ftruncate(out, static_cast<off_t>(newLength)) != 0) {
            err = ErrnoText("truncate", target_, errno);
        }
        if (err.empty() && ::fsync(out) != 0) {
            err = ErrnoText("fsync", target_, errno);
        }
    }
    return err;
}

}  // namespace tessra
