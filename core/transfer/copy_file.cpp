#include "core/transfer/copy_file.hpp"

#include <cerrno>

#include "core/test_seam.hpp"
#include "core/transfer/dispose.hpp"
#include "core/transfer/publish.hpp"
#include "core/transfer/stream.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

constexpr int kPublishAttempts = 64;

CopyOutcome failed(Failure f, uint64_t bytes = 0) {
  CopyOutcome r;
  r.status = CopyOutcome::Status::failed;
  r.failure = std::move(f);
  r.bytes = bytes;
  return r;
}

// The claim on the destination's name is given back unless something was published there.
struct ClaimGuard {
  NameClaims& names;
  Resolution& dest;
  bool keep = false;
  ~ClaimGuard() {
    if (!keep && dest.kind == Resolution::Kind::path) names.release(dest.name);
  }
};

}  // namespace

PreparedCopy::PreparedCopy(TempFile temp, OpenSource source, Output& output, CopyRequest request,
                           Resolution destination, ConflictMode mode)
    : temp_(std::move(temp)),
      source_(std::move(source)),
      output_(&output),
      request_(std::move(request)),
      destination_(std::move(destination)),
      mode_(mode) {}

PreparedCopy::PreparedCopy(PreparedCopy&& o) noexcept
    : bytes(o.bytes),
      digest(o.digest),
      readback(std::move(o.readback)),
      temp_(std::move(o.temp_)),
      source_(std::move(o.source_)),
      output_(o.output_),
      request_(std::move(o.request_)),
      destination_(std::move(o.destination_)),
      mode_(o.mode_),
      claimed_(o.claimed_) {
  o.claimed_ = false;
}

PreparedCopy::~PreparedCopy() {
  if (claimed_ && destination_.kind == Resolution::Kind::path) {
    output_->names.release(destination_.name);
  }
}

std::expected<PreparedCopy, CopyOutcome> prepare_copy(const CopyRequest& request, Output& output,
                                                      std::stop_token stop) {
  Resolution dest = request.destination;
  ClaimGuard claim{output.names, dest};

  auto opened = open_source(request.source);
  if (!opened) return std::unexpected(failed(std::move(opened.error())));
  OpenSource& src = *opened;

  ConflictMode mode = request.mode;
  if (const auto there = os::info(dest.path)) {
    if (there->same_file(src.ref.file)) return std::unexpected(failed(failure(Cause::same_file)));
    if (mode == ConflictMode::overwrite && there->kind == os::Kind::folder) {
      return std::unexpected(failed(failure(Cause::create_destination, EISDIR)));
    }
    if (mode == ConflictMode::overwrite &&
        output.protected_files.contains({there->device, there->inode})) {
      // Another source of this job stands under the name: number the name instead.
      if (!request.reclaim)
        return std::unexpected(failed(failure(Cause::create_destination, EEXIST)));
      mode = ConflictMode::rename;
      output.names.release(dest.name);
      dest = request.reclaim(mode);
      if (dest.kind != Resolution::Kind::path) {
        return std::unexpected(failed(Failure{Cause::no_free_name, 0, {}, dest.name}));
      }
    }
  }

  if (!output.folder) {
    return std::unexpected(failed(failure(Cause::create_destination, output.open_error)));
  }
  auto temp = TempFile::create(output.folder, output.journal);
  if (!temp) return std::unexpected(failed(failure(Cause::create_destination, temp.error())));

  std::optional<DigestPipe> pipe;
  if (request.want_digest) pipe.emplace();
  const uint64_t size = src.ref.file.size;
  // A big strict copy is read back behind its writer, range by range (see readback.hpp).
  std::optional<RangeReadBack> ranges;
  WriteWatcher watcher;
  if (pipe && request.readback_ranges.engages(size)) {
    ranges.emplace(temp->file(), dest.path, request.readback_ranges.range, stop);
    watcher = [&ranges](uint64_t written) { return ranges->written(written); };
  }
  auto copied = stream_bytes(src.file, temp->file(), size, pipe ? &*pipe : nullptr, stop, watcher);
  if (!copied) return std::unexpected(failed(std::move(copied.error())));
  const uint64_t bytes = *copied;

  // What was read must be one whole version of the source: same size and modification time as
  // when it was opened, and as many bytes as it had.
  if (bytes != size || !unchanged_since_open(src.file, src.ref.file)) {
    return std::unexpected(failed(failure(Cause::source_changed, 0, request.source), bytes));
  }

  std::optional<Digest> digest;
  if (pipe) {
    auto d = pipe->finish();
    if (!d) return std::unexpected(failed(Failure{Cause::hash, 0, {}, d.error()}));
    digest = *d;
  }
  std::optional<ReadBackPrefix> readback;
  if (ranges) {
    auto prefix = ranges->finish();
    if (!prefix) return std::unexpected(failed(std::move(prefix.error()), bytes));
    readback = std::move(*prefix);
  }

  if (request.check_before_publish) {
    if (auto check = compare_samples(src.file, temp->file()); !check) {
      return std::unexpected(failed(std::move(check.error()), bytes));
    }
  }

  // The copy takes the source's times as they were before it was read, after the last read and
  // write of it here; a file system that keeps no times (or refuses) leaves it the copy's own.
  os::set_times(temp->file(), src.ref.file.accessed, src.ref.file.modified);
  if (readback) {
    // The file as the check will find it, unless someone writes to it in between.
    if (const auto now = os::info(temp->file())) {
      readback->file = *now;
    } else {
      readback.reset();
    }
  }

  claim.keep = true;  // the prepared copy holds the claim from here
  PreparedCopy prepared(std::move(*temp), std::move(src), output, request, dest, mode);
  prepared.bytes = bytes;
  prepared.digest = digest;
  prepared.readback = std::move(readback);
  return prepared;
}

std::string publishing_line(const PreparedCopy& c) {
  return JobJournal::publishing_line(c.destination_.name, c.temp_.name(), c.temp_.identity(),
                                     c.source_.ref.path, c.source_.ref.file, c.digest,
                                     c.request_.check_before_publish);
}

namespace {
constexpr uint64_t kEarlyWritebackBytes = 1 << 20;
}  // namespace

CopyOutcome publish_copy(PreparedCopy&& copy, bool data_durable, bool announced) {
  PreparedCopy c(std::move(copy));
  Output& output = *c.output_;
  TempFile& temp = c.temp_;
  const CopyRequest& request = c.request_;

  if (!data_durable) {
    if (request.sync_data) {
      if (os::Error e = os::sync_data(temp.file()); e != 0) {
        return failed(failure(Cause::flush, e), c.bytes);
      }
    } else if (c.bytes >= kEarlyWritebackBytes) {
      // The strict check writes the file back before it rereads it; starting now lets the
      // device work while other files are copied. Small files are left to the check's one
      // flush for its whole batch, which comes within moments.
      os::start_writeback(temp.file());
    }
  }
  if (os::Error e = temp.close(); e != 0) return failed(failure(Cause::flush, e), c.bytes);

  CopyOutcome result;
  result.bytes = c.bytes;
  result.digest = c.digest;
  result.readback = std::move(c.readback);
  for (int attempt = 0;; ++attempt) {
    os::Error err = 0;
    if (output.journal && !(announced && attempt == 0)) {
      output.journal->append_lines({publishing_line(c)});
    }
    if (c.mode_ == ConflictMode::overwrite) {
      const std::string& name = c.destination_.name;
      // The replaced file is never just unlinked: it keeps a second name of ours (a hard link)
      // until it goes to the trash, or back under its name when its replacement is withdrawn.
      std::string backup;
      if (request.keep_replaced || output.trash) {
        backup = keep_as_backup(output.folder, name, temp.identity(), output.journal);
      }
      std::optional<Trashed> first;
      std::string no_trash;
      if (backup.empty() && output.trash) {
        // No second name (a file system without hard links): the replaced file goes to the
        // trash before the copy takes its name.
        if (const auto old = os::info_at(output.folder, name, false);
            old && (old->kind == os::Kind::regular || old->kind == os::Kind::link)) {
          // Without a trash, replacing it below deletes it, as before there was a trash.
          Disposed d = dispose_from_output(output, name, *old, name, "replaced", false);
          first = std::move(d.trashed);
          no_trash = std::move(d.no_trash);
        }
      }
      err = first ? temp.publish(name) : temp.publish_replacing(name);
      if (err == 0) {
        result.backup = std::move(backup);
        result.replacedTrashed = std::move(first);
        result.replacedNoTrash = std::move(no_trash);
      } else {
        drop_backup(output.folder, backup, output.journal);
        // The name stays as it was.
        if (first) restore_from_trash(*first, output.folder, name);
      }
    } else {
      err = temp.publish(c.destination_.name);
    }
    if (err == 0) break;
    if (err != EEXIST || attempt + 1 == kPublishAttempts || !request.reclaim) {
      return failed(failure(Cause::create_destination, err), c.bytes);
    }
    // Someone else took the name since it was chosen: choose again.
    output.names.release(c.destination_.name);
    c.destination_ = request.reclaim(c.mode_);
    if (c.destination_.kind == Resolution::Kind::skip) {
      result.status = CopyOutcome::Status::skipped;
      return result;
    }
    if (c.destination_.kind == Resolution::Kind::failure) {
      return failed(Failure{Cause::no_free_name, 0, {}, c.destination_.name}, c.bytes);
    }
  }
  c.claimed_ = false;
  crash_point("published");
  if (!result.backup.empty() || result.replacedTrashed || !result.replacedNoTrash.empty()) {
    result.replacedPath = c.destination_.path;
  }
  if (!request.keep_replaced && !result.backup.empty()) {
    // Checked before it was published: what it replaced is no longer needed.
    Disposed d = dispose_backup(output, result.backup, c.destination_.name);
    result.backup.clear();
    result.replacedTrashed = std::move(d.trashed);
    result.replacedNoTrash = std::move(d.no_trash);
  }
  result.status = CopyOutcome::Status::copied;
  result.destination = c.destination_;
  result.written = temp.identity();
  result.source = std::move(c.source_);
  return result;
}

CopyOutcome copy_to_output(const CopyRequest& request, Output& output, std::stop_token stop) {
  auto prepared = prepare_copy(request, output, stop);
  if (!prepared) return std::move(prepared.error());
  return publish_copy(std::move(*prepared), false);
}

}  // namespace fernsift
