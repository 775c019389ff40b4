# The interpreter's side of the MinGW-w64 build: the installed Python headers
# laid out with the project's Windows pyconfig.h, and an import library for the
# interpreter DLL made from the list of names 3.3's stable ABI exports, so that
# a module cannot link a name the host's interpreter lacks. Included from the
# top-level CMakeLists.txt with VD_PYTHON_INCLUDE set to the installed headers;
# leaves VD_PYTHON_INCLUDE pointing at the layout and sets VD_PYTHON_IMPORT_LIB.

set(VD_STABLE_ABI_LIST "${CMAKE_SOURCE_DIR}/cmake/windows/python3.3-stable-abi.txt" CACHE FILEPATH
    "Windows: the names 3.3's stable-ABI DLL exports, one a line, data symbols marked DATA")
# python33.dll is the default: a host that embeds 3.3 surely has it, while
# python3.dll may be missing, and early 3.3 releases' python3.dll forwarded the
# PyUnicode_* names wrongly.
option(VD_LINK_PYTHON3_DLL "Windows: import the interpreter's names from python3.dll instead of python33.dll" OFF)

# Python.h includes "pyconfig.h" from its own folder before any include path,
# so the headers are copied and the Linux pyconfig.h replaced in the copy.
set(layout ${CMAKE_BINARY_DIR}/python-include)
file(COPY ${VD_PYTHON_INCLUDE}/ DESTINATION ${layout} PATTERN pyconfig.h EXCLUDE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/pyconfig.h ${layout}/pyconfig.h COPYONLY)
set(VD_PYTHON_INCLUDE ${layout})

if(NOT EXISTS "${VD_STABLE_ABI_LIST}")
  message(FATAL_ERROR "The stable ABI list is missing: ${VD_STABLE_ABI_LIST} (set VD_STABLE_ABI_LIST)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VD_STABLE_ABI_LIST})
if(VD_LINK_PYTHON3_DLL)
  set(dll python3)
else()
  set(dll python33)
endif()
file(STRINGS ${VD_STABLE_ABI_LIST} names REGEX "^[A-Za-z_]")
list(REMOVE_DUPLICATES names)
list(JOIN names "\n  " exports)
set(def ${CMAKE_BINARY_DIR}/${dll}.def)
file(WRITE ${def} "LIBRARY ${dll}.dll\nEXPORTS\n  ${exports}\n")

find_program(VD_DLLTOOL NAMES ${VD_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
set(VD_PYTHON_IMPORT_LIB ${CMAKE_BINARY_DIR}/lib${dll}.a)
execute_process(COMMAND ${VD_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-lib ${VD_PYTHON_IMPORT_LIB}
                RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
  message(FATAL_ERROR "dlltool could not make the import library of ${dll}.dll: ${why}")
endif()
