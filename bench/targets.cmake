# One line per benchmark program: vorn_add_bench(<name> DEPS <libs...>)
if(TARGET vorn_tracking)
  vorn_add_bench(tracker DEPS vorn_tracking)
endif()
