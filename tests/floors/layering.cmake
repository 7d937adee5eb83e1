# The floors' include roots keep the layering: for each case, a source of the floor FLOOR that includes
# HEADER is compiled with that floor's include directories, and must compile (`sees`) or find no such
# file (`blind`). Run by ctest as floors_layering; CXX is the compiler and ROOTS_<floor> the floor's
# include directories (from its target, with those of the floors it links).
set(cases
  # floor    header                          expected
  "console   console/place.h                 sees"
  "console   state/design_state.h            blind"
  "console   dialog/dialog.h                 blind"
  "state     calc/calc.h                     blind"
  "calc      state/design_state.h            sees"
  "calc      console/place.h                 blind"
  "journal   serve/http.h                    blind"
  "journal   dialog/dialog.h                 blind"
  "dialog    journal/road_log.h              sees"
  "dialog    frontend/print/print.h          blind"
  "protocol  console/place.h                 sees"
  "protocol  dialog/dialog.h                 blind"
  "frontend  dialog/dialog.h                 sees"
  "frontend  commands/solve.h                blind"
  "frontend  serve/log.h                     blind"
  "commands  journal/road_log.h              sees"
  "commands  serve/instructor/accounts.h     blind"
  "commands  frontend/print/print.h          blind"
  "serve     commands/journal_report.h       sees"
  "serve     frontend/session/session_process.h sees")
set(failures 0)
foreach(case ${cases})
  string(REGEX REPLACE " +" ";" case "${case}")
  list(GET case 0 floor)
  list(GET case 1 header)
  list(GET case 2 expected)
  set(flags)
  foreach(dir ${ROOTS_${floor}})
    list(APPEND flags -I${dir})
  endforeach()
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source ${WORK}/${floor}_${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${source}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(expected STREQUAL "sees" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${floor} should see ${header}:\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(expected STREQUAL "blind" AND (rc EQUAL 0 OR NOT err MATCHES "No such file"))
    message(SEND_ERROR "${floor} should not see ${header} (exit ${rc}):\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} of the floors' include cases failed")
endif()
