# Writes OUTPUT, a C++ source defining kDefaultMachineYaml from INPUT.
file(READ "${INPUT}" text)
set(delimiter "vorna_yaml")
file(WRITE "${OUTPUT}" "// Generated from default_machine.yaml; do not edit.\n"
  "#include \"vornaserver/sim/machine/machine_description.h\"\n"
  "namespace vorna::sim {\n"
  "const char* const kDefaultMachineYaml = R\"${delimiter}(${text})${delimiter}\";\n"
  "}\n")
