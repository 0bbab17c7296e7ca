#include "engine/resolve/file_plan.h"

VisitPlan planVisit(const VisitFacts& facts) {
  VisitPlan plan;
  switch (facts.compared.kind) {
    case PairOutcome::different:
      plan.kind = VisitPlan::leave;
      return plan;
    case PairOutcome::equal:
      plan.kind = VisitPlan::take;
      plan.key = facts.compared.key;
      plan.readAs = facts.compared.readAs;
      return plan;
    case PairOutcome::none:
      break;
  }
  const FileInfo* now = facts.atVisit;
  switch (facts.seen.kind) {
    case Foresight::noTwin:
      plan.kind = VisitPlan::leave;
      return plan;
    case Foresight::twin:
      // The verdict was about the file in the state in which the walk found it. It stands
      // only if the file is in that state still, now, at its own visit: one written since
      // the comparison is read again.
      if (now == nullptr) {
        plan.kind = VisitPlan::needStatus;
        return plan;
      }
      if (now->isRegular() && FileIdentity::of(*now) == facts.walked) {
        plan.kind = VisitPlan::take;
        plan.key = facts.seen.key;
        plan.readAs = facts.walked;
        plan.countBytes = true;
        return plan;
      }
      return plan;  // open
    case Foresight::knownHead:
      plan.head = &facts.seen.head;
      break;
    case Foresight::unknown:
      break;
  }
  // The files cache's digest is about the state the status at the visit found.
  if (facts.cached != nullptr && now != nullptr && now->isRegular()) {
    plan.kind = VisitPlan::take;
    plan.key = *facts.cached;
    plan.readAs = FileIdentity::of(*now);
    plan.head = nullptr;
  }
  return plan;
}

OpenedPlan planOpened(const SizeCensus& census, int64_t size, const std::string& path,
                      const uint64_t* head) {
  OpenedPlan plan;
  const SizeCensus::Outlook bySize = census.outlook(size, path);
  if (bySize.unique) {
    plan.step = OpenedPlan::leave;
    return plan;
  }
  if (bySize.twin != nullptr) {
    plan.step = OpenedPlan::compare;
    plan.other = bySize.twin;
    plan.key = census.pairKey(size);
    return plan;
  }
  if (!bySize.splitByHead) return plan;  // hash
  // More than two files have this size: those whose heads differ from every other's have no
  // twin, and a pair of them with the same head is compared.
  if (head == nullptr) {
    plan.step = OpenedPlan::readHead;
    return plan;
  }
  const SizeCensus::Outlook byHead = census.outlook(size, *head, path);
  if (byHead.unique) {
    plan.step = OpenedPlan::leave;
    return plan;
  }
  plan.key = census.pairKey(size, *head);
  if (byHead.twin != nullptr) {
    plan.step = OpenedPlan::compare;
    plan.other = byHead.twin;
    return plan;
  }
  plan.step = OpenedPlan::anchor;
  return plan;
}
