// What the module's binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace morvalin_python {

// Wraps the constructor of `cls` so that pybind11's TypeError for refused arguments shows
// the NATS URL (argument `urlArgument`, self being 0, or the keyword `nats_url`) with its
// credentials masked as in the log.
void maskUrlInConstructorErrors(const pybind11::object& cls, size_t urlArgument);

// The plant engine: the classes Plant and DeviceStats (plant_module.cpp).
void bindPlant(pybind11::module_& m);

}  // namespace morvalin_python
