// procedure_seam.cpp: the installed procedure-cache seam.
#include "engine/requests/compiler/procedure_seam.h"

#include <atomic>

namespace Kolvane {

namespace {

std::atomic<const ProcedureUseSeam*> g_seam{nullptr};

}  // namespace

void CMP_install_procedure_seam(const ProcedureUseSeam* seam) { g_seam.store(seam); }

const ProcedureUseSeam* CMP_procedure_seam() { return g_seam.load(); }

}  // namespace Kolvane
