// SPDX-License-Identifier: GPL-3.0-or-later
// Placeholder until the family's renderer lands: refuses every request.
#include "signals/families.h"

namespace zv::signals {

std::string burstProblem(const SignalRequest&, int32_t) { return "This signal is not available yet"; }

std::unique_ptr<SignalSource> makeBurst(const SignalRequest&, int32_t) { return nullptr; }

}  // namespace zv::signals
