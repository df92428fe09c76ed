#pragma once
// The maker's sites; the value lives with the records that name them.

#include "model/sites.hpp"

namespace web {

using model::Sites;

}  // namespace web
