# Checks the dynamic symbols of a shipped file against the public header.
#   cmake -DREADELF=readelf -DKIND=exports|imports -DFILE=path -DHEADER=shmem.h -P symbols.cmake
# exports: the defined global dynamic symbols of libshmem.so.1 are exactly
#   the functions and globals shmem.h declares, both ways: nothing internal
#   (shm::, test seams) is exported, nothing declared is missing.
# imports: a program linked against libshmem.so.1 (the utility) takes only C
#   names from it: no undefined dynamic symbol is a mangled C++ name.
# readelf --dyn-syms reads the ELF of any machine, so the host's readelf
# serves the armhf build too.
cmake_minimum_required(VERSION 3.16)  # IN_LIST
foreach(v READELF KIND FILE HEADER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "symbols.cmake: ${v} is not set")
  endif()
endforeach()
foreach(f "${FILE}" "${HEADER}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} does not exist")
  endif()
endforeach()

# The names shmem.h declares: every function, and the variables declared
# extern.  Comments and preprocessor lines go first, so that a name in a
# comment or a function-like macro never counts.
function(header_names out)
  file(READ "${HEADER}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" " " text "${text}")
  string(REGEX REPLACE "#[^\n]*" " " text "${text}")
  string(REPLACE "extern \"C\"" " " text "${text}")
  set(names "")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\(" calls "${text}")
  foreach(c IN LISTS calls)
    string(REGEX REPLACE "[ \t\r\n]*\\($" "" name "${c}")
    list(APPEND names "${name}")
  endforeach()
  # Up to the semicolon, which would split a CMake list.
  string(REGEX MATCHALL "extern[^;]*" externs "${text}")
  foreach(e IN LISTS externs)
    string(REGEX REPLACE "\\[.*$" "" e "${e}")  # an array's bound
    string(STRIP "${e}" e)
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${e}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  # "sizeof (", and the "void (" of a function pointer type, name no symbol.
  list(REMOVE_ITEM names sizeof void)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Global and weak dynamic symbols, defined or undefined, without versions.
function(dynamic_symbols want_defined out)
  execute_process(COMMAND ${READELF} --dyn-syms --wide "${FILE}" RESULT_VARIABLE rc
    OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} --dyn-syms ${FILE} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # "   Num:    Value  Size Type    Bind   Vis      Ndx Name [(version)]"
    if(NOT line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9a-fx]+ +[A-Z_]+ +(GLOBAL|WEAK|UNIQUE) +[A-Z_]+ +([A-Z0-9]+) +([^ ]+)")
      continue()
    endif()
    set(ndx "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_3}")
    if(want_defined AND NOT ndx STREQUAL "UND")
      list(APPEND names "${name}")
    elseif(NOT want_defined AND ndx STREQUAL "UND")
      list(APPEND names "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

header_names(declared)
list(LENGTH declared count)
# A parse that finds next to nothing would let anything pass.
if(count LESS 50 OR NOT "gShm_DebugLevel" IN_LIST declared OR NOT "g_abyNULLArray" IN_LIST declared)
  message(FATAL_ERROR "${HEADER}: only ${count} names found (${declared}); the header parse is broken")
endif()

set(faults "")
if(KIND STREQUAL "exports")
  dynamic_symbols(TRUE exported)
  foreach(name IN LISTS exported)
    if(NOT name IN_LIST declared)
      list(APPEND faults "exports ${name}, which ${HEADER} does not declare")
    endif()
  endforeach()
  foreach(name IN LISTS declared)
    if(NOT name IN_LIST exported)
      list(APPEND faults "does not export ${name}, which ${HEADER} declares")
    endif()
  endforeach()
  list(LENGTH exported n)
  message(STATUS "${FILE}: ${n} exported symbols, ${count} names declared")
elseif(KIND STREQUAL "imports")
  dynamic_symbols(FALSE imported)
  set(from_header 0)
  foreach(name IN LISTS imported)
    if(name MATCHES "^_Z")
      list(APPEND faults "imports ${name}, a C++ name")
    elseif(name IN_LIST declared)
      math(EXPR from_header "${from_header} + 1")
    endif()
  endforeach()
  if(from_header EQUAL 0)
    list(APPEND faults "imports nothing that ${HEADER} declares; is it linked against libshmem.so.1?")
  endif()
  message(STATUS "${FILE}: ${from_header} imports declared by the header, no C++ name")
else()
  message(FATAL_ERROR "unknown KIND ${KIND}")
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${FILE}:\n  ${text}")
endif()
