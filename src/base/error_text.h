// How the programs print an error that ends them.
#pragma once

#include <string>

#include "base/error.h"

namespace glimmerframe {

// "Error: " and the long form: the message, then "Caused by:" and the
// causes, indented when there is one and numbered from 0 when there are
// several.
std::string error_long_form(const Error& error);

}  // namespace glimmerframe
