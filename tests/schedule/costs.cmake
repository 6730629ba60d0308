# Seconds each known-long test took on two busy cores (`ctest -j2`), read by ctest after every test
# is defined (see CMakeLists.txt beside this file). Only the order matters: a test missing here
# starts after these, and a name that no longer exists is ignored. After a run, ctest's own record
# in <build>/Testing/Temporary/CTestCostData.txt has the current figures.
set(long_tests
  "app_main_window_test" 49
  "app_proxy_controller_test" 36
  "app_certificate_screen_test" 32
  "app_browser_test" 31
  "TunnelEngineE2E.TwoHundredParallelConnectionsStatusAndRestart" 30
  "FirefoxE2E.FreshProfileTrustedByInstallTrustLoadsAPageDecryptedAndRemovalUndoesIt" 26
  "app_window_actions_test" 26
  "app_inspector_test" 24
  "TunBridge.ASlowReaderKeepsMemoryBoundedWhileTheClientSends500MB" 24
  "KernelPeer.EchoSurvivesLossAndReorderingBothWays" 23
  "app_text_fit_test" 22
  "app_rule_editors_test" 21
  "CaptureSchemaTest.WindowRenamesSucceedWhileTheEngineFlushesBackToBack" 20
  "app_body_viewer_test" 19
  "BrowserTrustStoresTest.InstallCoversEveryProfileNamesTheOneThatFailsAndRemovalUndoesIt" 19
  "ScriptRuntimeDeathTest.AScriptThatNeverComesBackIsLeftBehindOnItsThread" 18
  "app_inspector_actions_test" 18
  "CaptureCrashRepairTest.AfterAKillMidCaptureTheNextWriterLeavesNothingHalfFinished" 17
  "ScriptRuntimeTimeOuts.AWarmedUpLoopEndsAtTheTimeOutAndTheRuntimeGoesInBoundedTime" 17
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/python3" 16
  "app_onboarding_test" 15
  "TunBridge.TwoHundredParallelConnectionsEachEchoAMegabyteIntact" 15
  "CaptureSinkOverloadTest.AStallingStoreKeepsMemoryBoundedAndTheRowsKeptTheirBodiesOrSayWhy" 13
  "app_setup_assistant_test" 12
  "CaptureSinkOverloadTest.SustainedOverloadKeepsTheBacklogBoundedAndTheNewestRowsFinal" 11
  "CATrustManagerTest.RootSharingANicknameWithAnotherIsTrustedAloneAndRemovedAlone" 11
  "TunnelEngineE2E.FiftyMegabytesArriveIntactAndAreCapturedUnderTheirName" 11
  "app_sessions_view_test" 11
  "app_traffic_table_test" 11
  "TLSRelayE2E.ChromiumLoadsAPageThroughTheProxyAndTheExchangeIsCapturedDecrypted" 11
  "ScriptRuntimeTimeOuts.ARunThatFinishedInTimeKeepsItsContext" 11
  "PacedAndWebSocketE2E.OverTLSAThousandKbitUploadKeepsTheEngineFlat" 9
  "app_update_checker_test" 9
  "PacedAndWebSocketE2E.OverTLSLatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 9
  "CATrustManagerTest.OlderRootUnderAPlainNicknameIsStaleAndReplacedOnInstall" 9
  "KernelPeer.TsharkSeesWindowScalingAndSackNegotiated" 9
  "CATrustManagerTest.InstallRemovesOlderRootsOfTheSameNameAndNothingElse" 9
  "app_scripts_view_test" 9
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/StackOverflowsCaught" 8
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/PlainLoop" 8
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/LoopThatCatches" 8
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/TopLevelLoop" 8
  "H2RelayE2E.HundredConcurrentStreamsOfOneMegabyteArriveIntactWithBoundedMemory" 8
  "TunnelEngineE2E.HttpsToADecryptedHostIsCapturedDecrypted" 8
  "TrustCheckTest.RootTrustedForTlsServersInNSSIsTrustedAndOnlyThat" 8
  "PacedAndWebSocketE2E.OverTLSAThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 8
  "CATrustManagerTest.UninstallRemovesTheGivenRootNotAnOlderOneNamedPlainly" 8
  "TrustCheckTest.RemovingCertificatesTakesExactlyThoseAndPutsNicknameSharersBack" 8
  "NetworkChangeWatcher.StartingGivesOneCallbackAndABurstOfChangesGivesOneMore" 7
  "app_breakpoints_screen_test" 7
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/node" 7
  "PacedAndWebSocketE2E.AThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 7
  "PacedAndWebSocketE2E.AThousandKbitUploadKeepsTheEngineFlat" 7
  "TunnelEngineE2E.UdpIsRelayedExceptToPort443AndIdleSessionsAreSwept" 7
  "TrustCheckTest.CertificatesOfOneSubjectAreToldApartByTheirOwnNickname" 6
  "app_window_layout_test" 6
  "app_settings_window_test" 6
  "TunnelEngineE2E.DnsAnswersAFromThePoolWithTtlOneAndNothingForAAAA" 6
  "app_traffic_presentation_test" 6
  "app_traffic_list_test" 5
  "PacedAndWebSocketE2E.LatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 5
  "ProxyEngineE2E.FiftyMegabytesArriveIntact" 5
  "CaptureSchemaTest.ReaderWriteFailsBusyWhileTheEngineHoldsAWrite" 5
  "KernelPeer.FiftyMegabytesSurviveLossAndReordering" 5
  "FakeDNSAnswers.TheDefaultPoolWrapsAfterItsLastAddress" 5
)
list(LENGTH long_tests count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET long_tests ${index} name)
  list(GET long_tests ${next} seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
