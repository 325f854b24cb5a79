/* Velantrix for Synchronet: the logon check at every logon, and a hang-up of
 * the caller that velan refused. With I/O method "Socket" velan hangs the
 * caller up itself; this hook also covers "Standard" I/O and tells the log.
 *
 * NOT RUN AGAINST A REAL SYNCHRONET. It uses bbs.exec_xtrn(), bbs.hangup(),
 * file_remove(), File and log() of Synchronet's JavaScript object model;
 * tests/fake_bbs/fake_bbs.js plays Synchronet for it in the suite's tests.
 *
 * Install: copy to Synchronet's mods/ (or exec/) directory, set up velan in
 * SCFG as an online program with the internal code VELAN and
 *   --result /srv/bbs/velantrix/node%#.result
 * at the end of its command line, "Execute on event" left at No, and add
 *   load("velantrix_logon.js");
 * to exec/logon.js (before its menus). The code and the directory below must
 * match SCFG's.
 */
// Set velantrix_code or velantrix_dir before the load() to change them.
var VELANTRIX_CODE = typeof velantrix_code === "string" ? velantrix_code : "VELAN";
var VELANTRIX_DIR = typeof velantrix_dir === "string" ? velantrix_dir : "/srv/bbs/velantrix/";
var VELANTRIX_RESULT = VELANTRIX_DIR + "node" + bbs.node_num + ".result";

(function () {
  // velan removes an old decision itself; this covers a velan that never ran.
  file_remove(VELANTRIX_RESULT);
  bbs.exec_xtrn(VELANTRIX_CODE);
  var decision = "";
  var f = new File(VELANTRIX_RESULT);
  if (f.open("r")) {
    decision = String(f.readln() || "");
    f.close();
  }
  if (decision === "refused") {
    log(LOG_NOTICE, "Velantrix: node reserved for somebody else, hanging up");
    bbs.hangup();
  } else if (/^shortened \d+$/.test(decision)) {
    // Synchronet keeps its own time limit; velan's screen told the caller.
    log(LOG_INFO, "Velantrix: " + decision + " (not enforced by Synchronet)");
  } else if (decision === "") {
    log(LOG_WARNING, "Velantrix: velan made no decision (" + VELANTRIX_RESULT + ")");
  }
})();
