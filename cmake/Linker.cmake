# The LLVM linker, where it is installed (scripts/deps.sh installs it): it links the suites'
# sanitized executables in about a third of the time the default linker takes.
option(VELMORA_LLD "Link with lld when it is installed" ON)
if(VELMORA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VELMORA_HAVE_LLD)
  if(VELMORA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
