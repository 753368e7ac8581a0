# Compiler launcher, linker and warnings shared by every target.

option(OV_USE_CCACHE "Compile through ccache" ON)
option(OV_USE_MOLD "Link with mold" ON)
option(OV_USE_PCH "Precompiled header per library" ON)

if(OV_USE_CCACHE)
  find_program(OV_CCACHE ccache)
  if(OV_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${OV_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${OV_CCACHE})
  endif()
endif()

if(OV_USE_MOLD)
  find_program(OV_MOLD mold)
  if(OV_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Our own code builds without warnings; third-party sources get their own flags.
set(OV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
