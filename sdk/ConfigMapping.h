#pragma once

// Turns the public configuration into the private records, collecting one text per missing
// required field. Nothing is logged here; vln_sdk_init reports the collected texts.

#include <string>
#include <vector>

#include "sdk/Config.h"
#include "sdk/PublicConfig.h"

namespace vln {
namespace sdk {

// Maps onto a record that already holds its defaults; fields the public configuration leaves
// empty or out of range keep them. Empties `errors` first; true when nothing was collected.
bool map_public_config_to_private_config(const vln_config& config, Config& privateConfig,
                                         std::vector<std::string>& errors);

// Maps one controller configuration; appends to `errors` without emptying it.
void map_public_to_private_controller_info(const vln_controller_config& controllerConfig, ControllerInfo& info,
                                           std::vector<std::string>& errors);

}  // namespace sdk
}  // namespace vln
