# Removes every file listed in an install manifest, then the folders the
# install made that are left empty. Usage:
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P scripts/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no install manifest at ${MANIFEST}")
endif()
file(STRINGS "${MANIFEST}" files)
set(folders)
foreach(file ${files})
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()
# The install made each file's folder and, at most, the two above it
# (korvex3-VERSION, tcltk, lib or share); remove those that are now empty.
list(REMOVE_DUPLICATES folders)
foreach(level 1 2 3)
  set(parents)
  foreach(folder ${folders})
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND NOT left)
      file(REMOVE_RECURSE "${folder}")  # empty: nothing else goes with it
    endif()
    get_filename_component(parent "${folder}" DIRECTORY)
    list(APPEND parents "${parent}")
  endforeach()
  list(REMOVE_DUPLICATES parents)
  set(folders ${parents})
endforeach()
file(REMOVE "${MANIFEST}")
