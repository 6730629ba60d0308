# Seconds each known-long test took on two busy cores (`ctest -j2`), read by ctest after every test
# is defined (see CMakeLists.txt beside this file). Only the order matters: a test missing here
# starts after these, and a name that no longer exists is ignored. After a run, ctest's own record
# in <build>/Testing/Temporary/CTestCostData.txt has the current figures.
set(long_tests
  "app_certificate_screen_test" 39
  "app_browser_test" 37
  "app_main_window_test" 36
  "app_proxy_controller_test" 35
  "TunnelEngineE2E.TwoHundredParallelConnectionsStatusAndRestart" 33
  "KernelPeer.EchoSurvivesLossAndReorderingBothWays" 30
  "FirefoxE2E.FreshProfileTrustedByInstallTrustLoadsAPageDecryptedAndRemovalUndoesIt" 29
  "app_window_actions_test" 25
  "app_rule_editors_test" 23
  "TunBridge.ASlowReaderKeepsMemoryBoundedWhileTheClientSends500MB" 22
  "app_inspector_test" 22
  "netstack_packet_fuzz" 22
  "CaptureSchemaTest.WindowRenamesSucceedWhileTheEngineFlushesBackToBack" 20
  "app_inspector_actions_test" 20
  "app_onboarding_test" 19
  "app_text_fit_test" 19
  "ScriptRuntimeDeathTest.AScriptThatNeverComesBackIsLeftBehindOnItsThread" 18
  "CaptureCrashRepairTest.AfterAKillMidCaptureTheNextWriterLeavesNothingHalfFinished" 17
  "BrowserTrustStoresTest.InstallCoversEveryProfileNamesTheOneThatFailsAndRemovalUndoesIt" 15
  "app_setup_assistant_test" 13
  "CaptureSinkOverloadTest.AStallingStoreKeepsMemoryBoundedAndTheRowsKeptTheirBodiesOrSayWhy" 12
  "TunBridge.TwoHundredParallelConnectionsEachEchoAMegabyteIntact" 12
  "CaptureSinkOverloadTest.SustainedOverloadKeepsTheBacklogBoundedAndTheNewestRowsFinal" 11
  "ScriptRuntimeTimeOuts.ARunThatFinishedInTimeKeepsItsContext" 11
  "app_sessions_view_test" 11
  "app_traffic_table_test" 11
  "CATrustManagerTest.RootSharingANicknameWithAnotherIsTrustedAloneAndRemovedAlone" 9
  "ScriptRuntimeTimeOuts.AWarmedUpLoopEndsAtTheTimeOutAndTheRuntimeGoesInBoundedTime" 9
  "TLSRelayE2E.ChromiumLoadsAPageThroughTheProxyAndTheExchangeIsCapturedDecrypted" 9
  "app_update_checker_test" 9
  "H2RelayE2E.HundredConcurrentStreamsOfOneMegabyteArriveIntactWithBoundedMemory" 8
  "NetworkChangeWatcher.StartingGivesOneCallbackAndABurstOfChangesGivesOneMore" 8
  "PacedAndWebSocketE2E.OverTLSAThousandKbitUploadKeepsTheEngineFlat" 8
  "PacedAndWebSocketE2E.OverTLSLatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 8
  "app_scripts_view_test" 8
  "CATrustManagerTest.InstallRemovesOlderRootsOfTheSameNameAndNothingElse" 7
  "CATrustManagerTest.UninstallRemovesTheGivenRootNotAnOlderOneNamedPlainly" 7
  "PacedAndWebSocketE2E.AThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 7
  "PacedAndWebSocketE2E.AThousandKbitUploadKeepsTheEngineFlat" 7
  "PacedAndWebSocketE2E.OverTLSAThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 7
  "TunnelEngineE2E.FiftyMegabytesArriveIntactAndAreCapturedUnderTheirName" 7
  "app_breakpoints_screen_test" 7
  "app_settings_window_test" 7
  "app_traffic_list_test" 7
  "CaptureSchemaTest.ReaderWriteFailsBusyWhileTheEngineHoldsAWrite" 6
  "KernelPeer.TsharkSeesWindowScalingAndSackNegotiated" 6
  "PacedAndWebSocketE2E.LatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 6
  "ProxyEngineE2E.FiftyMegabytesArriveIntact" 6
  "ProxyEngineE2E.LargeUploadToASlowOriginKeepsMemoryBounded" 6
  "TrustCheckTest.RemovingCertificatesTakesExactlyThoseAndPutsNicknameSharersBack" 6
  "TunnelEngineE2E.UdpIsRelayedExceptToPort443AndIdleSessionsAreSwept" 6
  "CATrustManagerTest.OlderRootUnderAPlainNicknameIsStaleAndReplacedOnInstall" 5
  "KernelPeer.FiftyMegabytesSurviveLossAndReordering" 5
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/node" 5
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/LoopThatCatches" 5
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/PlainLoop" 5
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/StackOverflowsCaught" 5
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/TopLevelLoop" 5
  "TrustCheckTest.CertificatesOfOneSubjectAreToldApartByTheirOwnNickname" 5
  "TunnelEngineE2E.DnsAnswersAFromThePoolWithTtlOneAndNothingForAAAA" 5
  "TunnelEngineE2E.HttpsToADecryptedHostIsCapturedDecrypted" 5
  "app_self_test_test" 5
  "app_traffic_presentation_test" 5
  "app_traffic_store_test" 5
  "app_window_layout_test" 5
)
list(LENGTH long_tests count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET long_tests ${index} name)
  list(GET long_tests ${next} seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()

# ctest runs twice as many tests as it is given cores (wirelark.sh): about a third of the suite's
# time is spent waiting (on time-outs the tests make happen, paced transfers, retransmissions,
# other processes), and a waiting test leaves its core to another. No test asks for two places
# (PROCESSORS): ctest starts such a test only once two places are free at the same moment, which on
# a full schedule is at its very end, where it then runs nearly alone.
