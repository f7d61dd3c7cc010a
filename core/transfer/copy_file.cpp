#include "core/transfer/copy_file.hpp"

#include <cerrno>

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

CopyOutcome copy_to_output(const CopyRequest& request, Output& output, std::stop_token stop) {
  Resolution dest = request.destination;
  ClaimGuard claim{output.names, dest};

  auto opened = open_source(request.source);
  if (!opened) return failed(std::move(opened.error()));
  OpenSource& src = *opened;

  ConflictMode mode = request.mode;
  if (const auto there = os::info(dest.path)) {
    if (there->same_file(src.ref.file)) return failed(failure(Cause::same_file));
    if (mode == ConflictMode::overwrite && there->kind == os::Kind::folder) {
      return failed(failure(Cause::create_destination, EISDIR));
    }
    if (mode == ConflictMode::overwrite &&
        output.protected_files.contains({there->device, there->inode})) {
      // Another source of this job stands under the name: number the name instead.
      mode = ConflictMode::rename;
      output.names.release(dest.name);
      dest = output.names.claim(output.path, request.wanted_name, mode);
      if (dest.kind == Resolution::Kind::failure) {
        return failed(Failure{Cause::no_free_name, 0, {}, dest.name});
      }
    }
  }

  if (!output.folder) return failed(failure(Cause::create_destination, output.open_error));
  auto temp = TempFile::create(output.folder, output.journal);
  if (!temp) return failed(failure(Cause::create_destination, temp.error()));

  CopyOutcome result;
  std::optional<DigestPipe> pipe;
  if (request.want_digest) pipe.emplace();
  const uint64_t size = src.ref.file.size;
  auto copied = stream_bytes(src.file, temp->file(), size, pipe ? &*pipe : nullptr, stop);
  if (!copied) return failed(std::move(copied.error()));
  result.bytes = *copied;

  // What was read must be one whole version of the source: same size and modification time as
  // when it was opened, and as many bytes as it had.
  if (*copied != size || !unchanged_since_open(src.file, src.ref.file)) {
    return failed(failure(Cause::source_changed, 0, request.source), result.bytes);
  }

  if (pipe) {
    auto digest = pipe->finish();
    if (!digest) return failed(Failure{Cause::hash, 0, {}, digest.error()});
    result.digest = *digest;
  }

  if (request.check_before_publish) {
    if (auto check = compare_samples(src.file, temp->file()); !check) {
      return failed(std::move(check.error()), result.bytes);
    }
  }

  if (request.sync_data) {
    if (os::Error e = os::sync_data(temp->file()); e != 0) return failed(failure(Cause::flush, e));
  } else {
    // The strict check writes the file back before it rereads it; starting now lets the device
    // work while other files are copied.
    os::start_writeback(temp->file());
  }
  if (os::Error e = temp->close(); e != 0) return failed(failure(Cause::flush, e));

  for (int attempt = 0;; ++attempt) {
    os::Error err = 0;
    if (mode == ConflictMode::overwrite) {
      std::string backup;
      if (request.keep_replaced) {
        backup = keep_as_backup(output.folder, dest.name, temp->identity(), output.journal);
      }
      err = temp->publish_replacing(dest.name);
      if (err == 0) {
        result.backup = std::move(backup);
      } else {
        drop_backup(output.folder, backup, output.journal);
      }
    } else {
      err = temp->publish(dest.name);
    }
    if (err == 0) break;
    if (err != EEXIST || attempt + 1 == kPublishAttempts) {
      return failed(failure(Cause::create_destination, err));
    }
    // Someone else took the name since it was chosen: choose again.
    output.names.release(dest.name);
    dest = output.names.claim(output.path, request.wanted_name, mode);
    if (dest.kind == Resolution::Kind::skip) {
      result.status = CopyOutcome::Status::skipped;
      return result;
    }
    if (dest.kind == Resolution::Kind::failure) {
      return failed(Failure{Cause::no_free_name, 0, {}, dest.name});
    }
  }
  claim.keep = true;
  result.status = CopyOutcome::Status::copied;
  result.destination = dest;
  result.written = temp->identity();
  result.source = std::move(src);
  return result;
}

}  // namespace fernsift
