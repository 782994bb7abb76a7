#pragma once
// The cat's drawings: one sprite a state, its lines top to bottom with the
// blanks that stay transparent, filled with the ears, eyes, tail and legs of
// the moment (`eyes`, `ear_twitch`, `step`, `frame`, `state_ticks`, the
// direction and, for a jump, whether it rises).
//
//   cat_sprite(CatPet{})   // sleeping: {"     z       ", " /\_/\       ", "( -.- )___~~~"}
//
// Thread safety: pure function.

#include <string>
#include <vector>

#include "cat_pet/cat.hpp"

namespace vantrel::tui {

std::vector<std::string> cat_sprite(const CatPet& cat);

}  // namespace vantrel::tui
