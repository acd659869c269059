package com.brenwick.varsift;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Tests of the native bridge in a real JVM against a server store made for them with siftadmin.
 * Usage: BridgeTest <siftadmin> <scratch directory>. The store path must be in
 * VARSIFT_SERVER_STORE so that "localhost" names it.
 */
public class BridgeTest {
  private static int passed = 0;
  private static int failed = 0;

  interface Body {
    void run() throws Exception;
  }

  static void test(String name, Body body) {
    try {
      body.run();
      passed++;
      System.out.println("[ OK ] " + name);
    } catch (Throwable t) {
      failed++;
      System.out.println("[FAIL] " + name + ": " + t);
      t.printStackTrace(System.out);
    }
  }

  static void check(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }

  static void checkEquals(Object expected, Object actual, String what) {
    if (expected == null ? actual != null : !expected.equals(actual)) {
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
    }
  }

  /** Runs body and returns the bridge exception it must throw. */
  static SiftComJniOlapException expectThrow(Body body) throws Exception {
    try {
      body.run();
    } catch (SiftComJniOlapException e) {
      return e;
    }
    throw new AssertionError("no SiftComJniOlapException");
  }

  static final String OUTLINE =
      "parent,member,alias,consolidation,storage,type,formula\n"
          + ",Period,,,dense,time,\n"
          + "Period,T1,Term One,,,,\n"
          + "T1,Jan,January,,,,\n"
          + "T1,Feb,,,,,\n"
          + "Period,T2,,,,,\n"
          + "T2,Apr,,,,,\n"
          + ",Measures,,,dense,accounts,\n"
          + "Measures,Gain,,,,,\n"
          + "Gain,Sales,,,,,\n"
          + "Gain,Cost,,-,,,\n"
          + "Measures,Rates,,~,label,,\n"
          + "Rates,Markup,,~,,,Sales / Cost\n"
          + ",Branch,,,,,\n"
          + "Branch,Eden,,,,,\n"
          + "Eden,ML,Mill End,,,,\n"
          + "Eden,FH,,,,,\n"
          + "Branch,Wold,,,,,\n"
          + "Wold,DL,,,,,\n"
          + "Wold,ML,,,shared,,\n"
          + "Branch,Other,,-,,,\n"
          + "Other,RW,Rowan,,,,\n"
          + "Wold,RW,,,shared,,\n"
          + ",Size,,,,attribute-text,\n"
          + "Size,Big,,,,,\n"
          + "Size,Small,,,,,\n";

  static final String DATA =
      "Period,Measures,Branch,value\n"
          + "Jan,Sales,ML,100\n"
          + "Feb,Sales,ML,50\n"
          + "Jan,Cost,ML,30\n"
          + "Jan,Sales,DL,70\n"
          + "Apr,Sales,RW,10\n";

  static String admin;
  static File scratch;

  static void siftadmin(String stdin, String... args) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(admin);
    command.addAll(Arrays.asList(args));
    ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
    Process p = pb.start();
    if (stdin != null) p.getOutputStream().write(stdin.getBytes(StandardCharsets.UTF_8));
    p.getOutputStream().close();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (p.waitFor() != 0) throw new IOException("siftadmin " + args[0] + " failed: " + out);
  }

  static void makeStore() throws Exception {
    String store = System.getenv("VARSIFT_SERVER_STORE");
    check(store != null, "VARSIFT_SERVER_STORE must name the test store");
    new File(store).delete();
    File outline = new File(scratch, "outline.csv");
    File data = new File(scratch, "data.csv");
    Files.write(outline.toPath(), OUTLINE.getBytes(StandardCharsets.UTF_8));
    Files.write(data.toPath(), DATA.getBytes(StandardCharsets.UTF_8));
    siftadmin(null, "--store", store, "create-app", "Yard", "--description", "Yard application");
    siftadmin(null, "--store", store, "create-db", "Yard", "Batch", "--description", "Batch db");
    siftadmin(null, "--store", store, "create-db", "Yard", "Other");
    siftadmin(null, "--store", store, "load-outline", "Yard", "Batch", outline.getPath());
    siftadmin(null, "--store", store, "load-data", "Yard", "Batch", data.getPath());
    siftadmin("boss-pw\n", "--store", store, "add-user", "boss", "--supervisor");
    siftadmin("reader-pw\n", "--store", store, "add-user", "reader");
    siftadmin(null, "--store", store, "grant", "reader", "Yard", "Batch", "read");
  }

  static SiftJniOlapApi session(String user, String password) throws Exception {
    SiftJniOlapApi api = new SiftJniOlapApi("UTF-8");
    api.Init();
    api.Login("localhost", user, password);
    return api;
  }

  static void close(SiftJniOlapApi api) throws Exception {
    api.CloseOutline();
    api.Logout();
    api.Term();
  }

  static List<String> walkNames(SiftJniOlapApi api) throws Exception {
    List<String> names = new ArrayList<>();
    for (long m = api.GetFirstMember(); m != 0; m = api.GetNextNode(m)) {
      names.add(api.GetMemberNamefromHandle(m));
    }
    return names;
  }

  public static void main(String[] args) throws Exception {
    admin = args[0];
    scratch = new File(args[1]);
    scratch.mkdirs();
    makeStore();

    test("log on, catalog and access rights", () -> {
      SiftJniOlapApi api = session("boss", "boss-pw");
      check(api.h_inst != 0 && api.h_ctx != 0 && api.p_callback != 0, "handles set");
      checkEquals(Arrays.asList("Yard"), Arrays.asList(api.ListApplications()), "applications");
      checkEquals(Arrays.asList("Batch", "Other"), Arrays.asList(api.ListDatabases("Yard")),
          "databases");
      checkEquals("Yard application", api.GetApplicationDesc("Yard"), "app description");
      checkEquals("Batch db", api.GetDatabaseDesc("Yard", "Batch"), "db description");
      checkEquals(1, api.GetDatabaseAccess("reader", "Yard", "Batch"), "reader access");
      check(api.GetDatabaseReadAccess("reader", "Yard", "Batch"), "reader may read");
      check(!api.GetDatabaseWriteAccess("reader", "Yard", "Batch"), "reader may not design");
      check(api.IsSupervisor("boss") && !api.IsSupervisor("reader"), "supervisor flags");
      checkEquals(5, api.GetDbAccessDesign(), "design constant");
      api.Logout();
      check(api.h_ctx == 0, "logged out");
      api.Term();
      check(api.h_inst == 0 && api.p_callback == 0, "terminated");
    });

    test("failed logins carry the server message", () -> {
      SiftJniOlapApi api = new SiftJniOlapApi("UTF-8");
      api.Init();
      SiftComJniOlapException e = expectThrow(() -> api.Login("localhost", "boss", "wrong"));
      checkEquals("Olap.Login(): Unable to connect to server.", e.getMessage(), "message");
      check(e.getStatus() != 0 && e.getLevel() >= 4 && e.getServerMessage() != null,
          "server message attached: " + e.getServerMessage());
      e = expectThrow(() -> api.Login("localhost", "boss", null));
      checkEquals(-1, e.getStatus(), "null password status");
      e = expectThrow(() -> api.Login("no-such-host", "boss", "boss-pw"));
      check(e.getStatus() != 0, "unknown host fails");
      api.server_encoding = null;
      e = expectThrow(() -> api.Login("localhost", "boss", "boss-pw"));
      checkEquals(-3, e.getStatus(), "unset encoding");
      api.server_encoding = "no-such-charset";
      e = expectThrow(() -> api.Login("localhost", "boss", "boss-pw"));
      checkEquals(-2, e.getStatus(), "unconvertible strings");
      api.Term();
    });

    test("reader without rights cannot open another database", () -> {
      SiftJniOlapApi api = session("reader", "reader-pw");
      SiftComJniOlapException e = expectThrow(() -> api.SetActive("Yard", "Other"));
      checkEquals("SiftJniOlapApi.SetActive(): unable to select database.", e.getMessage(), "msg");
      api.SetActive("Yard", "Batch");
      close(api);
    });

    test("outline walk, search and paths", () -> {
      SiftJniOlapApi api = session("boss", "boss-pw");
      api.OpenOutline("Yard", "Batch");
      long first = api.h_outline;
      SiftComJniOlapException e = expectThrow(() -> api.OpenOutline("Yard", "Batch"));
      checkEquals(-4, e.getStatus(), "second open refused");
      checkEquals(first, api.h_outline, "first outline kept");

      List<String> names = walkNames(api);
      checkEquals(Arrays.asList("Period", "T1", "Jan", "Feb", "T2", "Apr", "Measures", "Gain",
          "Sales", "Cost", "Rates", "Markup", "Branch", "Eden", "ML", "FH", "Wold", "DL", "ML",
          "RW", "Other", "RW", "Size", "Big", "Small"), names, "pre-order walk");

      long jan = api.GetMemberHandlefromName("Jan");
      checkEquals("January", api.GetMemberAliasfromHandle(jan), "alias");
      checkEquals("Period", api.GetMemberNamefromHandle(api.GetMemberDimensionfromHandle(jan)),
          "dimension of Jan");
      e = expectThrow(() -> api.GetMemberHandlefromName("Nowhere"));
      checkEquals(0, e.getStatus(), "unknown member status");
      checkEquals(0L, api.GetFirstChild(0), "null handle gives 0");

      checkEquals(api.GetMemberHandlefromName("ML"), api.SearchAndGetHandle(0, "Mill End", 2),
          "alias search");
      checkEquals(0L, api.SearchAndGetHandle(0, "mill end", 2), "case-sensitive alias search");
      checkEquals(api.GetMemberHandlefromName("ML"), api.SearchAndGetHandle(0, "mill end", 5),
          "mode 5: aliases ignoring case");
      // The shared instance of RW under Wold comes first in the walk.
      checkEquals("RW", api.GetMemberNamefromHandle(api.SearchAndGetHandle(0, "rowan", 6)),
          "mode 6: names or aliases ignoring case");
      checkEquals(0L, api.SearchAndGetHandle(0, "Rowan", 1), "mode 1: names only");
      checkEquals(0L, api.SearchAndGetHandle(0, null, 1), "null text");
      checkEquals(api.GetMemberHandlefromName("Big"), api.SearchAndGetHandle(0, "Big", 1),
          "attribute members are found without skipping");
      check(api.SearchAndGetPath(0, "Big", 1) == null, "the path search skips attribute members");
      // A walk that fails (here: a start that is no member of the outline) is thrown.
      e = expectThrow(() -> api.SearchAndGetHandle(0x7ffffff0L, "Jan", 1));
      checkEquals("SiftJniOlapApi.SearchAndGetHandle(): error findMember.", e.getMessage(),
          "failed search");
      check(e.getStatus() != 0, "failed search status");
      e = expectThrow(() -> api.SearchAndGetPath(0x7ffffff0L, "Jan", 1));
      checkEquals("SiftJniOlapApi.SearchAndGetPath(): Error finding member.", e.getMessage(),
          "failed path search");
      check(e.getStatus() != 0, "failed path search status");

      long[] path = api.SearchAndGetPath(0, "FH", 1);
      List<String> pathNames = new ArrayList<>();
      for (long m : path) pathNames.add(api.GetMemberNamefromHandle(m));
      checkEquals(Arrays.asList("Branch", "Eden", "FH"), pathNames, "path from the dimension");

      long[] nonAdditive = api.GetNonAdditiveNodes(api.GetMemberHandlefromName("Measures"));
      List<String> na = new ArrayList<>();
      for (long m : nonAdditive) na.add(api.GetMemberNamefromHandle(m));
      checkEquals(Arrays.asList("Cost", "Rates"), na, "non-additive nodes, children skipped");
      check(api.GetNonAdditiveNodes(api.GetMemberHandlefromName("Period")) == null, "none");
      close(api);
    });

    test("member description and unique parents", () -> {
      SiftJniOlapApi api = session("boss", "boss-pw");
      api.OpenOutline("Yard", "Batch");
      SiftJniOlapMember m = new SiftJniOlapMember();
      m.alias = "kept";
      m.formula = "kept";
      m.initMember(api, api.GetMemberHandlefromName("Measures"));
      checkEquals("Measures", m.member_name, "name");
      checkEquals("kept", m.alias, "no alias keeps the old value");
      checkEquals("kept", m.formula, "no formula keeps the old value");
      check(m.hasLabelOnlyDescendant && m.hasFormulaDescendant, "label-only and formula below");
      check(m.hasNonAddNoConDescendant, "Cost is subtracted");
      checkEquals(1, m.generation, "generation");
      checkEquals(-1, m.attribute_data_type, "not an attribute dimension");
      checkEquals(1, m.dimension_storage, "accounts dimension type");

      m.initMember(api, api.GetMemberHandlefromName("Rates"));
      check(!m.hasNonAddNoConDescendant, "only ignored (~) members below Rates");
      checkEquals(2, m.data_storage, "label only");
      m.initMember(api, api.GetMemberHandlefromName("Markup"));
      checkEquals("Sales / Cost", m.formula, "formula");
      m.initMember(api, api.GetMemberHandlefromName("Size"));
      checkEquals(0, m.attribute_data_type, "text attribute dimension");
      SiftComJniOlapException e = expectThrow(() -> m.initMember(api, 0));
      checkEquals(0, e.getStatus(), "null member");

      long jan = api.GetMemberHandlefromName("Jan");
      checkEquals(0, api.GetMemberLevelfromHandle(jan), "level");
      checkEquals(2, api.GetDimensionType(jan), "time dimension");

      checkEquals("Eden", api.GetUniqueParent("ML", "branch"), "first instance reaches Branch");
      checkEquals("Wold", api.GetUniqueParent("ML", "Wold"), "shared instance under Wold");
      checkEquals("Wold", api.GetUniqueParent("RW", "Branch"),
          "the instance under a subtracted parent is passed over");
      check(api.GetUniqueParent("Jan", "Branch") == null, "no instance below that ancestor");
      check(api.GetUniqueParent("Nowhere", "Branch") == null, "unknown member");
      e = expectThrow(() -> api.GetUniqueParent(null, "Branch"));
      checkEquals(-1, e.getStatus(), "null member");
      close(api);
    });

    test("cell notes", () -> {
      SiftJniOlapApi api = session("boss", "boss-pw");
      api.SetActive("Yard", "Batch");
      String[] cell = {"Jan", "Sales", "ML"};
      String[] other = {"Feb", "Sales", "ML"};
      api.DelLRO(cell, -1);
      api.SetLRO(cell, "first");
      api.SetLRO(cell, "dup");
      api.SetLRO(cell, "dup");
      api.SetLRO(other, "elsewhere");
      checkEquals(Arrays.asList("first", "dup", "dup"), Arrays.asList(api.GetLROStrings(cell)),
          "catalog");
      api.DelLROByContent(cell, "dup");
      checkEquals(Arrays.asList("first"), Arrays.asList(api.GetLROStrings(cell)), "both dups gone");
      SiftComJniOlapException e = expectThrow(() -> api.DelLRO(cell, 1));
      checkEquals("SiftJniOlapApi.DelLRO(): lro index out of bound.", e.getMessage(), "bound");
      api.DelLRO(cell, 0);
      checkEquals(0, api.GetLROStrings(cell).length, "deleted by index");
      String[][] all = api.ListAllLROCells();
      checkEquals(1, all.length, "one note left");
      checkEquals("elsewhere", all[0][all[0].length - 1], "note text last");
      check(Arrays.asList(all[0]).containsAll(Arrays.asList(other)), "cell members listed");
      api.DelLRO(other, -1);
      checkEquals(0, api.ListAllLROCells().length, "all gone");
      String[] tooLong = {"x".repeat(100)};
      e = expectThrow(() -> api.SetLRO(tooLong, "n"));
      checkEquals(-2, e.getStatus(), "over-long member name");
      close(api);
    });

    test("report text", () -> {
      SiftJniOlapApi api = session("reader", "reader-pw");
      api.SetActive("Yard", "Batch");
      api.BeginReport(true, false);
      api.SendString("{TABDELIMIT} <ROW (Branch) Sales Jan <CHILDREN Eden !");
      api.EndReport();
      StringBuilder out = new StringBuilder();
      for (String piece = api.GetString(); piece != null; piece = api.GetString()) {
        out.append(piece);
      }
      checkEquals("ML\t100\n", out.toString(), "report output");
      api.BeginReport(true, false);
      api.SendString("<ROW (Branch) <NOSUCH Eden !");
      SiftComJniOlapException e = expectThrow(api::EndReport);
      check(e.getServerMessage() != null && e.getServerMessage().contains("NOSUCH"),
          "server names the bad command: " + e.getServerMessage());
      e = expectThrow(() -> api.SendString(null));
      checkEquals(-1, e.getStatus(), "null text");
      api.GetStringVoid();
      close(api);
    });

    test("stale handles and environment", () -> {
      SiftJniOlapApi api = new SiftJniOlapApi("UTF-8");
      api.h_inst = 12345;
      api.h_ctx = 777;
      api.h_outline = 4242;
      SiftComJniOlapException e = expectThrow(api::ListApplications);
      check(e.getStatus() != 0, "stale context");
      e = expectThrow(() -> api.GetFirstMember());
      check(e.getStatus() != 0, "stale outline");
      api.h_ctx = 0;
      api.h_outline = 0;
      api.h_inst = 0;
      api.Logout();
      api.Term();
      checkEquals(System.getenv("PATH"), api.GetEnv("PATH"), "environment");
      check(api.GetEnv("VARSIFT_NO_SUCH_VARIABLE") == null && api.GetEnv(null) == null, "unset");
    });

    test("path lookups from the settings file", () -> {
      SiftJniOlapApi api = new SiftJniOlapApi("UTF-8");
      String settings = System.getenv("VARSIFT_BRIDGE_SETTINGS");
      new File(settings).delete();
      check(api.GetExcelPath() == null && api.GetDefaultBrowser() == null, "nothing set");
      Files.write(new File(settings).toPath(),
          ("# test\nexcel.8.0.path = /opt/sheet/\ntabula.98.0.path=/opt/tab\n"
              + "tabula.98.0.name=tab.bin\nbrowser.command = firefox %1\n")
              .getBytes(StandardCharsets.UTF_8));
      checkEquals("/opt/sheet/Excel.exe", api.GetExcelPath(), "no doubled slash");
      checkEquals("/opt/tab/tab.bin", api.GetQuentaPath(), "folder and name");
      checkEquals("firefox %1", api.GetDefaultBrowser(), "browser");
      Files.write(new File(settings).toPath(),
          "excel.9.0.path = /opt/sheet\n".getBytes(StandardCharsets.UTF_8));
      checkEquals("/opt/sheet/Excel.exe", api.GetExcelPath(), "slash added");
    });

    test("several threads browse at once", () -> {
      int threads = 6;
      AtomicInteger good = new AtomicInteger();
      List<Thread> list = new ArrayList<>();
      List<String> expected;
      {
        SiftJniOlapApi api = session("boss", "boss-pw");
        api.OpenOutline("Yard", "Batch");
        expected = walkNames(api);
        close(api);
      }
      for (int t = 0; t < threads; t++) {
        final int id = t;
        Thread thread = new Thread(() -> {
          try {
            SiftJniOlapApi api = session("boss", "boss-pw");
            api.OpenOutline("Yard", "Batch");
            api.SetActive("Yard", "Batch");
            boolean ok = true;
            for (int round = 0; round < 20; round++) {
              ok &= walkNames(api).equals(expected);
              String[] cell = {"Apr", "Sales", "RW"};
              api.SetLRO(cell, "thread " + id);
              ok &= Arrays.asList(api.GetLROStrings(cell)).contains("thread " + id);
              api.DelLROByContent(cell, "thread " + id);
            }
            close(api);
            if (ok) good.incrementAndGet();
          } catch (Exception e) {
            e.printStackTrace(System.out);
          }
        });
        list.add(thread);
        thread.start();
      }
      for (Thread thread : list) thread.join();
      checkEquals(threads, good.get(), "threads with correct results");
    });

    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
