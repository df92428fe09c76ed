#pragma once
// How a route's server certificate is judged; the value lives in the model.

#include "model/trust.hpp"

namespace net {

using model::Trust;

}  // namespace net
