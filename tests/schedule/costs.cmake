# Seconds each known-long test took on two busy cores (`ctest -j2`), read by ctest after every test
# is defined (see CMakeLists.txt beside this file). Only the order matters: a test missing here
# starts after these, and a name that no longer exists is ignored. After a run, ctest's own record
# in <build>/Testing/Temporary/CTestCostData.txt has the current figures.
set(long_tests
  "app_update_checker_test" 40
  "KernelPeer.EchoSurvivesLossAndReorderingBothWays" 38
  "app_inspector_test" 36
  "app_browser_test" 33
  "app_main_window_test" 29
  "app_certificate_screen_test" 29
  "TunnelEngineE2E.TwoHundredParallelConnectionsStatusAndRestart" 26
  "app_window_actions_test" 26
  "app_proxy_controller_test" 24
  "TunBridge.ASlowReaderKeepsMemoryBoundedWhileTheClientSends500MB" 22
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/python3" 22
  "FirefoxE2E.FreshProfileTrustedByInstallTrustLoadsAPageDecryptedAndRemovalUndoesIt" 22
  "app_rule_editors_test" 22
  "app_inspector_actions_test" 21
  "BrowserTrustStoresTest.InstallCoversEveryProfileNamesTheOneThatFailsAndRemovalUndoesIt" 20
  "CaptureSchemaTest.WindowRenamesSucceedWhileTheEngineFlushesBackToBack" 20
  "app_text_fit_test" 20
  "ScriptRuntimeDeathTest.AScriptThatNeverComesBackIsLeftBehindOnItsThread" 18
  "app_body_viewer_test" 17
  "ScriptRuntimeTimeOuts.AWarmedUpLoopEndsAtTheTimeOutAndTheRuntimeGoesInBoundedTime" 17
  "TunBridge.TwoHundredParallelConnectionsEachEchoAMegabyteIntact" 16
  "CaptureCrashRepairTest.AfterAKillMidCaptureTheNextWriterLeavesNothingHalfFinished" 16
  "app_onboarding_test" 15
  "app_sessions_view_test" 14
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/node" 14
  "CATrustManagerTest.RootSharingANicknameWithAnotherIsTrustedAloneAndRemovedAlone" 14
  "CertPortalTest.ProfileIsAPropertyListCarryingTheRootWithFreshUuids" 13
  "TunnelEngineE2E.FiftyMegabytesArriveIntactAndAreCapturedUnderTheirName" 13
  "TrustCheckTest.CertificatesOfOneSubjectAreToldApartByTheirOwnNickname" 13
  "TLSRelayE2E.ChromiumLoadsAPageThroughTheProxyAndTheExchangeIsCapturedDecrypted" 13
  "TrustCheckTest.RootTrustedForTlsServersInNSSIsTrustedAndOnlyThat" 12
  "app_setup_assistant_test" 12
  "CaptureSinkOverloadTest.SustainedOverloadKeepsTheBacklogBoundedAndTheNewestRowsFinal" 12
  "TunnelEngineE2E.DnsAnswersAFromThePoolWithTtlOneAndNothingForAAAA" 12
  "app_capture_toolbar_test" 11
  "CaptureSinkOverloadTest.AStallingStoreKeepsMemoryBoundedAndTheRowsKeptTheirBodiesOrSayWhy" 11
  "ScriptRuntimeTimeOuts.ARunThatFinishedInTimeKeepsItsContext" 11
  "TunnelEngineE2E.UdpIsRelayedExceptToPort443AndIdleSessionsAreSwept" 11
  "TunnelEngineE2E.HttpsToADecryptedHostIsCapturedDecrypted" 11
  "app_traffic_list_test" 10
  "app_scripts_view_test" 10
  "app_traffic_table_test" 10
  "CATrustManagerTest.InstallRemovesOlderRootsOfTheSameNameAndNothingElse" 9
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/TopLevelLoop" 9
  "CATrustManagerTest.OlderRootUnderAPlainNicknameIsStaleAndReplacedOnInstall" 9
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/system_python3" 9
  "CATrustManagerTest.UninstallRemovesTheGivenRootNotAnOlderOneNamedPlainly" 9
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/StackOverflowsCaught" 9
  "app_breakpoints_screen_test" 8
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/PlainLoop" 8
  "PacedAndWebSocketE2E.OverTLSAThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 8
  "Loops/ScriptRuntimeTimeOut.RunawayScriptTimesOutAndTheNextRunGetsAFreshContext/LoopThatCatches" 8
  "PacedAndWebSocketE2E.OverTLSLatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 8
  "KernelPeer.TsharkSeesWindowScalingAndSackNegotiated" 8
  "PacedAndWebSocketE2E.OverTLSAThousandKbitUploadKeepsTheEngineFlat" 8
  "TrustCheckTest.RemovingCertificatesTakesExactlyThoseAndPutsNicknameSharersBack" 8
  "app_settings_window_test" 8
  "Languages/SnippetRunTest.SnippetMakesTheSameRequest/bash" 8
  "JsonParse.TimeGrowsLinearlyWithTheNumberOfKeys" 8
  "CodeGenCurlRunTest.BracketsInTheUrlReachTheServer" 8
  "NetworkChangeWatcher.StartingGivesOneCallbackAndABurstOfChangesGivesOneMore" 8
  "app_window_layout_test" 8
  "KernelPeer.FiftyMegabytesSurviveLossAndReordering" 7
  "RootCATest.KeyBelow2048BitsOrEncryptedIsRefused" 7
  "PacedAndWebSocketE2E.AThousandKbitUploadKeepsTheEngineFlat" 7
  "PacedAndWebSocketE2E.AThousandKbitDownloadTricklesAtItsRateWhileTheEngineStaysFlat" 7
  "H2RelayE2E.HundredConcurrentStreamsOfOneMegabyteArriveIntactWithBoundedMemory" 7
  "CodeGenCurlRunTest.HostileMethodIsSentNotRun" 7
  "FakeDNSAnswers.TheDefaultPoolWrapsAfterItsLastAddress" 6
  "app_traffic_presentation_test" 6
  "H2ReloadE2E.ARulesReloadClosesAnHTTP2SessionWhoseHostNowNeedsHTTP1" 6
  "PacedAndWebSocketE2E.LatencyDelaysEachChunkOnceInsteadOfAddingUpAlongTheBody" 6
  "ProxyEngineE2E.LargeUploadToASlowOriginKeepsMemoryBounded" 6
  "CCallbacksNoexcept" 6
  "RootCATest.CertificateOfAnotherKeyIsReplacedByANewPair" 6
  "CATrustManagerTest.InstallTrustsTheRootForTlsServersAndUninstallRevertsIt" 5
  "TLSRelayE2E.AClientThatRejectsOurCertificateIsRelayedBlindUntilForgotten" 5
  "TLSRelayE2E.AnOriginThatDoesNotVerifyIsAnswered502InsideTLSUntilTheUserAllowsIt" 5
  "CaptureSchemaTest.ReaderWriteFailsBusyWhileTheEngineHoldsAWrite" 5
  "TLSRelayE2E.AHandshakeFailingForAnotherReasonFailsThatConnectionOnly" 5
  "RewriteEngineRegex.CatastrophicPatternOnALongBodyEndsWithNoMatch" 5
  "TunBridge.AfterStopAndStartNewConnectionsWork" 5
  "KernelPeer.FiftyMegabytesComeBackUnchanged" 5
  "TLSRelayE2E.AThrottledDownloadKeepsTheOriginWaiting" 5
)
list(LENGTH long_tests count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET long_tests ${index} name)
  list(GET long_tests ${next} seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
