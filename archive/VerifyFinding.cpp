/*
 * Turns the outcome of reading an archived copy into a VerifyFinding and a catalog text. A failed
 * read is classified by walking its nested exception chain for POSIX codes. findingForReadError
 * tests the cases in a fixed order: missing, permission denied, outage, then any other read error.
 * The two reason builders share one switch and differ only in the texts handed in.
 */
#include "archive/VerifyFinding.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "archive/ArchiveEngineTexts.h"
#include "archive/ShareErrors.h"
#include "core/Redaction.h"

namespace kv {
namespace {

// Calls `visit` with every error of the chain, outermost first, until it
// returns true.
template <class Visit>
bool anyInChain(std::exception_ptr error, Visit visit) {
  // The walk stops at 32 levels, so a very deep chain is only partly examined.
  for (int depth = 0; error && depth < 32; ++depth) {
    std::exception_ptr next;
    try {
      // Rethrowing is the only way to reach the typed exception inside an exception_ptr.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (visit(e)) return true;
      // Exceptions thrown with std::throw_with_nested also derive from std::nested_exception,
      // which is how the next, inner error is found.
      if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
      // An error that is not a std::exception ends the walk, and nothing below it is examined.
      return false;
    }
    error = next;
  }
  return false;
}

std::optional<int> posixCodeOf(const std::exception& e) {
  auto* s = dynamic_cast<const std::system_error*>(&e);
  // A value of zero means no error, so it is not taken as a code.
  if (!s || s->code().value() == 0) return std::nullopt;
  const auto& category = s->code().category();
  // Only generic and system category values are read as errno numbers; other categories are left
  // to the fallback in verifyErrorLabel.
  if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
  return s->code().value();
}

bool isMissingFile(const std::exception_ptr& error) {
  return anyInChain(error, [](const std::exception& e) {
    const auto code = posixCodeOf(e);
    // Unlike isOutage, which uses only the first POSIX code, this matches ENOENT or ENOTDIR at any
    // depth of the chain.
    return code && (*code == ENOENT || *code == ENOTDIR);
  });
}

// The share itself is unreachable. EIO is not among these: on a readable
// share it means this one file could not be read, and the share is checked
// again before the copy is put back anyway.
bool isOutage(const std::exception_ptr& error) {
  const auto code = firstPosixCode(error);
  if (!code) return false;
  switch (*code) {
    case ETIMEDOUT:
    case ENOTCONN:
    case ENETDOWN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ESTALE:
    case ENXIO:
    case EAGAIN:
    case EINTR:
    case ENODEV:
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> symbolicName(int code) {
  switch (code) {
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EBADF: return "EBADF";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ENOTCONN: return "ENOTCONN";
    case ENETDOWN: return "ENETDOWN";
    case EHOSTDOWN: return "EHOSTDOWN";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case ENETUNREACH: return "ENETUNREACH";
    case ESTALE: return "ESTALE";
    case ENXIO: return "ENXIO";
    case EAGAIN: return "EAGAIN";
    case EINTR: return "EINTR";
    case ENODEV: return "ENODEV";
    default: return std::nullopt;
  }
}

}  // namespace

std::string verifyErrorLabel(const std::exception_ptr& error) {
  // The symbolic name wins when the code is in the table, so EIO gives "EIO", while a code such as
  // 22 that is not in the table gives "errno 22".
  if (const auto code = firstPosixCode(error)) {
    if (const auto name = symbolicName(*code)) return std::string(*name);
    return "errno " + std::to_string(*code);
  }
  std::string label = "unknown 0";
  // Without a usable POSIX code, the first system_error of the chain names the label by its
  // category name and value. An error chain with no system_error at all keeps "unknown 0".
  anyInChain(error, [&](const std::exception& e) {
    auto* s = dynamic_cast<const std::system_error*>(&e);
    if (!s) return false;
    label = std::string(s->code().category().name()) + " " + std::to_string(s->code().value());
    return true;
  });
  return label;
}

VerifyFinding findingForReadError(const std::exception_ptr& error) {
  // Missing is tested first, so a chain that carries both ENOENT and a timeout is reported as
  // missing and not as an outage.
  if (isMissingFile(error)) return VerifyFinding::missing();
  if (isPermissionDeniedError(error)) return VerifyFinding::unreadable();
  if (isOutage(error)) return VerifyFinding::outage(redact(errorText(error)));
  return VerifyFinding::readError(verifyErrorLabel(error), redact(errorText(error)));
}

VerifyFinding findingForDigest(const ResourceRow& row, const std::string& actual) {
  // A catalog row without a digest never matches, so it is reported as a mismatch.
  if (row.sha256 && *row.sha256 == actual) return VerifyFinding::intact();
  return VerifyFinding::mismatch(actual);
}

namespace {

struct ReasonTexts {
  std::string_view missing, permissionDenied, unreadablePrefix, differsPrefix;
};

// For intact and outage this returns an empty string, since neither puts the copy back.
std::string reason(const ReasonTexts& texts, const ResourceRow& row, const VerifyFinding& finding) {
  switch (finding.kind) {
    case VerifyFinding::Case::missing:
      return std::string(texts.missing);
    case VerifyFinding::Case::unreadable:
      return std::string(texts.permissionDenied);
    case VerifyFinding::Case::readError:
      // With code "EIO", this gives the unreadable prefix, then "EIO)".
      return std::string(texts.unreadablePrefix) + finding.code + ")";
    case VerifyFinding::Case::mismatch:
      // With a stored digest "abc" and a digest "def" read on the share, this gives the prefix,
      // then "abc, NAS def)"; a row with no digest shows "none".
      return std::string(texts.differsPrefix) + row.sha256.value_or("none") + ", NAS " + finding.text + ")";
    case VerifyFinding::Case::intact:
    case VerifyFinding::Case::outage:
      break;
  }
  return {};
}

}  // namespace

std::string requeueReason(const ResourceRow& row, const VerifyFinding& finding) {
  using namespace engine_text;
  return reason({kReasonMissing, kReasonPermissionDenied, kReasonUnreadablePrefix, kReasonDiffersPrefix}, row,
                finding);
}

std::string earlierCopyProblem(const ResourceRow& row, const VerifyFinding& finding) {
  using namespace engine_text;
  return reason({kEarlierMissing, kEarlierPermissionDenied, kEarlierUnreadablePrefix, kEarlierDiffersPrefix}, row,
                finding);
}

}  // namespace kv
