// Conflict mode identical ("skip if identical, otherwise rename"): a unit whose pictures already
// stand in the output folder under their wanted names, with the same size and SHA-256 as their
// sources, counts as transferred. Its companions there must be the same too, or missing (they
// are then carried beside it); anything different sends the unit to the numbered names of
// rename.
#pragma once

#include <string_view>
#include <vector>

#include "core/transfer/job.hpp"
#include "core/transfer/naming.hpp"

namespace fernsift {

// Why a file counts as transferred without being written.
inline constexpr std::string_view kIdenticalReason = "Identical file already in the output folder";

// Settles `unit` when it is already in the output folder: reports its pictures as identical
// (skipped), carries its missing companions and, under a move, deletes the sources whose copies
// were found there — after those copies were flushed, read back whole from the device and hashed
// equal, and the output folder flushed. Writes nothing in the output folder but the missing
// companions. False, having changed nothing, when the unit is not there as it is at its source;
// the caller then names it as under rename.
// `resumed` (one entry per member, none null): the unit was published by an interrupted job
// under the layout's names; it is then reported as copied, and a member whose move was finished
// already is only looked up under its name.
bool settle_if_identical(TransferJob& job, const Unit& unit, const UnitLayout& layout,
                         const std::vector<size_t>& members,
                         const std::vector<const ResumedCopy*>* resumed = nullptr);

// Takes up a unit of a resumed job: the copies its interrupted run left are checked against
// their sources and finished (true); otherwise a copy that never passed a check is withdrawn,
// and the unit is copied as in a new job (false).
bool resume_unit(TransferJob& job, const Unit& unit, const UnitLayout& layout,
                 const std::vector<size_t>& members);

}  // namespace fernsift
