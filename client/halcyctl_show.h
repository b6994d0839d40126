#pragma once
// halcyctl's pictures of a keyboard: its layout with the colours the service
// keeps, as terminal cells, as plain text and as SVG; and its list of keys.

#include <ostream>
#include <span>
#include <string>

#include "halcy/client.h"

namespace halcy::client::output {

// Each key a cell at its place with its name on its colour, in 24-bit colour
// escapes when `colour`, else the names alone followed by the coloured keys.
void KeyboardPicture(std::ostream& out, const ModelData& model, std::span<const KeyLight> lights,
                     bool colour);
// The same picture as an SVG document, `title` above the keys.
std::string KeyboardSvg(const ModelData& model, std::span<const KeyLight> lights,
                        const std::string& title);
void ShownJson(std::ostream& out, const Keyboard& keyboard, const ModelData& model,
               std::span<const KeyLight> lights);
// The layout's keys (code, name, place) and the model's effects.
void KeyList(std::ostream& out, const ModelData& model, bool json);
// "ff0000".
std::string ColourText(const Colour& colour);

}  // namespace halcy::client::output
