# cmake "-DINPUTS=<a.rc.i>|<b.rc.i>..." -DOUTPUT=<source.cpp> -P EmbedResources.cmake
#
# Writes a C++ source that carries the preprocessed resource scripts INPUTS,
# one after the other, as a NUL-terminated byte array that the exported
# function HostModuleResourceScript answers; the stand-in runtime finds it in
# the loaded module. (A function, not an exported array: every module has
# one, and the same data symbol in several libraries would be one symbol
# defined twice.) Line markers keep only file names, so that the module carries no
# paths of the build machine.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(text "")
set(names "")
foreach(input IN LISTS inputs)
  file(READ "${input}" part)
  string(APPEND text "${part}\n")
  get_filename_component(name "${input}" NAME)
  string(APPEND names " ${name}")
endforeach()
string(REGEX REPLACE "(\n#[ \t]*[0-9]+[ \t]+\")[^\"\n]*/" "\\1" text "\n${text}")
string(SUBSTRING "${text}" 1 -1 text)
string(HEX "${text}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 row)  # sixteen bytes to a line
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from${names}: this module's resource script, preprocessed.
namespace {
const unsigned char kScript[] = {
${bytes}0x00};
}  // namespace

extern \"C\" __attribute__((visibility(\"default\"))) const unsigned char* HostModuleResourceScript() {
  return kScript;
}
")
