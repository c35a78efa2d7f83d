# Keeps the layers of native/src: a module's files may include only the module itself and the
# modules it links, directly or through them. Run as
#   cmake -DSRC=<src folder> -DLAYERS=<file of "module=dep,dep" lines> -P check_layers.cmake
# The build writes the layers file from the modules' DEPS, so the link graph is the one rule.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${LAYERS}" lines)
set(modules "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([a-z_]+)=(.*)$")
    set(name "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" direct "${CMAKE_MATCH_2}")
    set(direct_${name} "${direct}")
    list(APPEND modules "${name}")
  endif()
endforeach()

set(faults 0)
foreach(module IN LISTS modules)
  # Everything the module reaches through its links, itself included.
  set(allowed "${module}")
  set(pending "${direct_${module}}")
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST allowed)
      list(APPEND allowed "${next}")
      list(APPEND pending ${direct_${next}})
    endif()
  endwhile()

  file(GLOB files "${SRC}/${module}/*.h" "${SRC}/${module}/*.cpp" "${SRC}/${module}/*.c" "${SRC}/${module}/*.inc")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "\"([a-z_]+)/" _ "${include}")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target IN_LIST allowed)
        file(RELATIVE_PATH shown "${SRC}" "${file}")
        message("${shown}: includes ${target}/, but module ${module} does not link ${target}")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) cross the module layers")
endif()
message("module layers: ${modules}")
