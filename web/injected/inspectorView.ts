// Built to dist-injected/inspectorView.js and run by the native inspector at the start of
// every top-frame document, inside a function that hands it `settings` (see
// base/script_settings.h).
import { installPageReport, type PageReportSettings } from "./pageReport";

declare const settings: PageReportSettings;

installPageReport(window, settings);
