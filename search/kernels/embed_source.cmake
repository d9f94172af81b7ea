# Turns the kernel source into a C++ header at build time, so that the
# program carries it and never looks for a file at run time.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from ${NAME}: do not edit.\n#pragma once\ninline constexpr char ${SYMBOL}[] = R\"kernel_source(${text})kernel_source\";\n")
