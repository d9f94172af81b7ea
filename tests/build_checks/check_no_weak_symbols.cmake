# Fails when an object file defines a weak or unique symbol. Run as
#   cmake -DNM=<nm> "-DOBJECTS=a.o|b.o" -P check_no_weak_symbols.cmake
# The one weak symbol every C++ object with unwind tables may carry,
# DW.ref.__gxx_personality_v0, is a data pointer to the runtime's
# personality routine, holds no code of the object, and is allowed.
if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DOBJECTS=<a.o|b.o> -P check_no_weak_symbols.cmake")
endif()
string(REPLACE "|" ";" object_list "${OBJECTS}")
set(found "")
foreach(object ${object_list})
  execute_process(COMMAND ${NM} --defined-only ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* *([VvWwu]) (.*)$")
      if(NOT CMAKE_MATCH_2 STREQUAL "DW.ref.__gxx_personality_v0")
        string(APPEND found "  ${object}: ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
      endif()
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "weak symbols in objects built for a special instruction set:\n${found}")
endif()
message(STATUS "no weak symbols in ${OBJECTS}")
