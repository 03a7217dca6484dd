// A packed table whose second text is PROBE_TEXT (a string literal the test
// defines): the program returns the length that entry reads back.
#include "text.hpp"
constexpr nv::Text kTable[] = {{"ab"}, {PROBE_TEXT}};
int main() { return nv::packed<kTable>.texts[1].n; }
