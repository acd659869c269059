package com.brenwick.varsift;

/** The properties of one outline member, filled by the native initMember. */
public class SiftJniOlapMember {
  public String member_name;
  public String alias;
  public int level;
  public int dimension_storage;
  public int data_storage;
  public int consolidation;
  public boolean hasNonAddNoConDescendant;
  public boolean hasLabelOnlyDescendant;
  public boolean hasFormulaDescendant;
  public int generation;
  public int attribute_data_type;
  public String formula;

  static {
    System.loadLibrary("SiftJniOlapApi");
  }

  public native void initMember(SiftJniOlapApi api, long member) throws SiftComJniOlapException;
}
