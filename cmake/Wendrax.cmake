# Shared build settings for the project's own targets.

set(WX_WARNINGS -Wall -Wextra -Werror)

if(WX_SANITIZE)
  set(WX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${WX_SAN_FLAGS})
  add_link_options(${WX_SAN_FLAGS})
endif()

# wx_library(<name> SOURCES ... [DEPS ...] [SHARED])
# One library target per folder; include paths are relative to the source root,
# so code includes "core/astring.h", "platform/os/registry.h" and so on.
function(wx_library name)
  cmake_parse_arguments(WX "SHARED" "" "SOURCES;DEPS" ${ARGN})
  if(WX_SHARED)
    add_library(${name} SHARED ${WX_SOURCES})
  else()
    add_library(${name} STATIC ${WX_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${WX_WARNINGS})
  if(WX_DEPS)
    target_link_libraries(${name} PUBLIC ${WX_DEPS})
  endif()
endfunction()

# wx_program(<name> SOURCES ... [DEPS ...])
function(wx_program name)
  cmake_parse_arguments(WX "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${WX_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${WX_WARNINGS})
  if(WX_DEPS)
    target_link_libraries(${name} PRIVATE ${WX_DEPS})
  endif()
endfunction()
