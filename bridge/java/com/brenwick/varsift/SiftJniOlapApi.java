package com.brenwick.varsift;

/**
 * Browses an OLAP server through the native library SiftJniOlapApi. The handles of the session
 * live in the fields below; one object is one session and is used by one thread at a time.
 */
public class SiftJniOlapApi {
  public long h_inst;
  public long h_ctx;
  public long h_outline;
  public long p_callback;
  /** Java charset name of the server's code page. */
  public String server_encoding;

  static {
    System.loadLibrary("SiftJniOlapApi");
  }

  public SiftJniOlapApi(String serverEncoding) {
    this.server_encoding = serverEncoding;
  }

  /**
   * Member search test used by the native search: caseMode 1 compares exactly, 2 ignoring case.
   */
  public boolean compare(String candidate, String text, int caseMode) {
    if (candidate == null || text == null) return false;
    return caseMode == 2 ? candidate.equalsIgnoreCase(text) : candidate.equals(text);
  }

  public native void Init() throws SiftComJniOlapException;
  public native void Term() throws SiftComJniOlapException;
  public native void Login(String server, String user, String password)
      throws SiftComJniOlapException;
  public native void Logout() throws SiftComJniOlapException;
  public native void SetActive(String application, String database)
      throws SiftComJniOlapException;
  public native void OpenOutline(String application, String database)
      throws SiftComJniOlapException;
  public native void CloseOutline() throws SiftComJniOlapException;
  public native String[] ListApplications() throws SiftComJniOlapException;
  public native String[] ListDatabases(String application) throws SiftComJniOlapException;
  public native String GetApplicationDesc(String application) throws SiftComJniOlapException;
  public native String GetDatabaseDesc(String application, String database)
      throws SiftComJniOlapException;
  public native int GetDatabaseAccess(String user, String application, String database)
      throws SiftComJniOlapException;
  public native boolean GetDatabaseReadAccess(String user, String application, String database)
      throws SiftComJniOlapException;
  public native boolean GetDatabaseWriteAccess(String user, String application, String database)
      throws SiftComJniOlapException;
  public native int GetDbAccessRead();
  public native int GetDbAccessWrite();
  public native int GetDbAccessCalc();
  public native int GetDbAccessLoad();
  public native int GetDbAccessDesign();
  public native boolean IsSupervisor(String user) throws SiftComJniOlapException;

  public native long GetFirstMember() throws SiftComJniOlapException;
  public native long GetFirstChild(long member) throws SiftComJniOlapException;
  public native long GetNextSibling(long member) throws SiftComJniOlapException;
  public native long GetNextSharedMember(long member) throws SiftComJniOlapException;
  public native long GetNextNode(long member) throws SiftComJniOlapException;
  public native long GetMemberHandlefromName(String name) throws SiftComJniOlapException;
  public native long GetMemberDimensionfromHandle(long member) throws SiftComJniOlapException;
  public native long SearchAndGetHandle(long start, String text, int mode)
      throws SiftComJniOlapException;
  public native long[] SearchAndGetPath(long start, String text, int mode)
      throws SiftComJniOlapException;
  public native long[] GetNonAdditiveNodes(long member) throws SiftComJniOlapException;

  public native int GetDimensionType(long member) throws SiftComJniOlapException;
  public native int GetDataStorage(long member) throws SiftComJniOlapException;
  public native int GetDimensionStorageType(long member) throws SiftComJniOlapException;
  public native int GetMemberLevelfromHandle(long member) throws SiftComJniOlapException;
  public native String GetMemberNamefromHandle(long member) throws SiftComJniOlapException;
  public native String GetMemberAliasfromHandle(long member) throws SiftComJniOlapException;
  public native String GetUniqueParent(String member, String ancestor)
      throws SiftComJniOlapException;

  public native void SetLRO(String[] members, String note) throws SiftComJniOlapException;
  public native String[] GetLROStrings(String[] members) throws SiftComJniOlapException;
  public native void DelLROByContent(String[] members, String note)
      throws SiftComJniOlapException;
  public native void DelLRO(String[] members, int index) throws SiftComJniOlapException;
  public native String[][] ListAllLROCells() throws SiftComJniOlapException;

  public native void BeginReport(boolean output, boolean lock) throws SiftComJniOlapException;
  public native void SendString(String text) throws SiftComJniOlapException;
  public native void EndReport() throws SiftComJniOlapException;
  public native String GetString() throws SiftComJniOlapException;
  public native void GetStringVoid();

  public native String GetEnv(String name);
  public native String GetExcelPath();
  public native String GetQuentaPath();
  public native String GetDefaultBrowser();
}
