// import: a registry file applied as a merge, or as a restore (--replace),
// or only shown (--dry-run).

#include <unistd.h>

#include <chrono>

#include "command_line.h"
#include "import_plan.h"
#include "reg_import.h"
#include "value_origin.h"

namespace morvix::tool {
namespace {

// What the program adds to a failed import: the file, as a syntax error
// names it, and whether anything changed.
int importFailed(Session& session, const std::string& name, Outcome outcome, bool transacted) {
  outcome.reason = shownName(name) + ": " + outcome.reason +
                   (transacted ? "; nothing was imported" : "; the changes before it were made");
  return report(session, outcome);
}

int merge(Session& session, const std::string& name, const std::vector<RegChange>& changes) {
  // A long import shows how far it got, on a terminal that is watching.
  const auto started = std::chrono::steady_clock::now();
  bool shown = false;
  auto progress = [&](size_t done, size_t total) {
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) return;
    std::fprintf(session.diagnostics, "\rimporting: %zu of %zu changes", done, total);
    std::fflush(session.diagnostics);
    shown = true;
  };
  const bool watched = !session.batch && isatty(fileno(session.diagnostics)) != 0;
  bool transacted = false;
  ImportCounts counts;
  const Outcome applied =
      applyChanges(changes, counts, &transacted,
                   watched ? std::function<void(size_t, size_t)>(progress) : nullptr);
  if (shown) std::fprintf(session.diagnostics, "\n");
  if (applied.status != kDone) return importFailed(session, name, applied, transacted);
  std::fprintf(session.out,
               "imported %s: %d keys and %d values written, %d keys and %d values removed\n",
               shownName(name).c_str(), counts.keysWritten, counts.valuesWritten,
               counts.keysRemoved, counts.valuesRemoved);
  return kDone;
}

// A restore: what the file's keys hold is compared with the file inside the
// transaction, and only the differences are written.
int replace(Session& session, const std::string& name, const std::vector<RegChange>& changes) {
  RegistryTransaction transaction;
  const LONG begun = transaction.begin();
  if (begun != ERROR_SUCCESS && begun != RegistryTransaction::kNotImplemented) {
    return importFailed(session, name,
                        outcomeOf(begun, "the registry could not begin a transaction", true), true);
  }
  std::vector<PlannedChange> plan;
  if (Outcome read = planImport(changes, true, transaction, plan); read.status != kDone) {
    return importFailed(session, name, read, true);
  }
  Outcome applied = applyPlan(plan, transaction);
  if (applied.status == kDone) {
    applied = outcomeOf(transaction.commit(), "the changes could not be committed", true);
  }
  if (applied.status != kDone) {
    return importFailed(session, name, applied, begun == ERROR_SUCCESS);
  }
  std::fprintf(session.out, "restored %s: %s\n", shownName(name).c_str(),
               summaryOf(printPlan(nullptr, plan)).c_str());
  return kDone;
}

}  // namespace

int runImport(Session& session, const Command&, const Arguments& a) {
  const std::string& name = a.positional[0];
  std::string bytes;
  std::string error;
  if (!readFile(name, bytes, error)) return report(session, {kBadUsage, error});
  std::vector<RegChange> changes;
  if (!parseRegFile(bytes, changes, error)) {
    return importFailed(session, name, {kBadUsage, error}, true);
  }
  // A user who reads two layers imports into their own, and a restore
  // (--replace) compares the file with their own settings alone.
  useOwnLayerFor(session, a.has("--dry-run") ? "comparing the file with" : "importing into",
                 session.diagnostics);
  if (a.has("--dry-run")) {
    const RegistryTransaction none;
    std::vector<PlannedChange> plan;
    if (Outcome read = planImport(changes, a.has("--replace"), none, plan); read.status != kDone) {
      read.reason = shownName(name) + ": " + read.reason;
      return report(session, read);
    }
    std::fprintf(session.out, "%s would change: %s\n", shownName(name).c_str(),
                 summaryOf(printPlan(session.out, plan)).c_str());
    return kDone;
  }
  return a.has("--replace") ? replace(session, name, changes) : merge(session, name, changes);
}

}  // namespace morvix::tool
