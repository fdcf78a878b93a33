# Writes the machine's public CA store (a PEM bundle) into a C++ source file as the agent's
# built-in trust, so the bundle follows the distribution's ca-certificates package.
#   cmake -DINPUT=<pem bundle> -DOUTPUT=<.cpp> -P EmbedCaBundle.cmake
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no PEM certificate")
endif()
string(FIND "${pem}" ")pem_bundle\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}; do not edit.\n"
  "namespace vln {\nnamespace agent {\nnamespace detail {\n"
  "extern const char kBuiltInCaBundle[];\n"
  "const char kBuiltInCaBundle[] = R\"pem_bundle(${pem})pem_bundle\";\n"
  "}  // namespace detail\n}  // namespace agent\n}  // namespace vln\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
