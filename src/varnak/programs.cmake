varnak_program(train ${CMAKE_CURRENT_LIST_DIR}/train.cpp
  LINKS varnak_cubeloader varnak_scenechecks varnak_cubemodel varnak_losses varnak_segmetrics varnak_plateau varnak_valschedule
        varnak_gradscaler varnak_amp varnak_runfiles varnak_cliapp varnak_cpuruntime varnak_device varnak_display
        varnak_pytext varnak_csvfile varnak_statedict varnak_weightfile ${TORCH_LIBRARIES})
varnak_program(demoscene ${CMAKE_CURRENT_LIST_DIR}/tools/demoscene.cpp
  LINKS varnak_demoscene varnak_cliapp)
varnak_program(cascadelearn ${CMAKE_CURRENT_LIST_DIR}/cascadelearn.cpp
  LINKS varnak_cubeloader varnak_scenechecks varnak_cubemodel varnak_angletree varnak_forestfit varnak_treedescent varnak_specwarm
        varnak_bandencoder varnak_classreport varnak_archive varnak_segmetrics varnak_statedict
        varnak_weightfile varnak_runfiles varnak_cliapp varnak_cpuruntime varnak_device varnak_display
        varnak_pytext ${TORCH_LIBRARIES})
varnak_program(predict ${CMAKE_CURRENT_LIST_DIR}/predict.cpp
  LINKS varnak_cubeloader varnak_scenechecks varnak_bandencoder varnak_treedescent varnak_classreport varnak_archive
        varnak_segmetrics varnak_statedict varnak_weightfile varnak_csvfile varnak_runfiles varnak_cliapp
        varnak_cpuruntime varnak_device varnak_display varnak_pytext ${TORCH_LIBRARIES})
