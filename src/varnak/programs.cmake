varnak_program(train ${CMAKE_CURRENT_LIST_DIR}/train.cpp
  LINKS varnak_cubeloader varnak_cubemodel varnak_losses varnak_segmetrics varnak_plateau
        varnak_gradscaler varnak_amp varnak_cliapp varnak_cpuruntime varnak_device varnak_display varnak_nprandom
        varnak_pytext varnak_csvfile varnak_statedict varnak_weightfile ${TORCH_LIBRARIES})
varnak_program(demoscene ${CMAKE_CURRENT_LIST_DIR}/tools/demoscene.cpp
  LINKS varnak_demoscene varnak_cliapp)
