// Precompiled for the library: the standard headers every module uses and the
// heavy ones (Asio with its TLS layer, JSON) that would otherwise dominate builds.
#pragma once
#include "pch_std.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>
